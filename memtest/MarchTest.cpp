// The March algorithms as their literature writes them, run cell by cell through the driver.
#include "MarchTest.h"

#include <cstring>

#include <tchar.h>

#include <DeviceClient.h>

namespace {

// The address order of an element; an element whose order does not matter runs ascending.
enum class Order { Either, Up, Down };

struct ElementSpec {
    Order order;
    const char* pszOperations; // "r0,w1": read and expect 0, write 1
};

constexpr ElementSpec MARCH_C_MINUS_ELEMENTS[] = {
    {Order::Either, "w0"},  {Order::Up, "r0,w1"},   {Order::Up, "r1,w0"},
    {Order::Down, "r0,w1"}, {Order::Down, "r1,w0"}, {Order::Either, "r0"},
};

constexpr ElementSpec MARCH_B_ELEMENTS[] = {
    {Order::Either, "w0"},        {Order::Up, "r0,w1,r1,w0,r0,w1"}, {Order::Up, "r1,w0,w1"},
    {Order::Down, "r1,w0,w1,w0"}, {Order::Down, "r0,w1,w0"},
};

constexpr ElementSpec MARCH_SS_ELEMENTS[] = {
    {Order::Either, "w0"},           {Order::Up, "r0,r0,w0,r0,w1"},   {Order::Up, "r1,r1,w1,r1,w0"},
    {Order::Down, "r0,r0,w0,r0,w1"}, {Order::Down, "r1,r1,w1,r1,w0"}, {Order::Either, "r0"},
};

std::vector<ElementSpec> ElementsOf(MARCH_ALGORITHM algorithm) {
    switch (algorithm) {
    case MARCH_B:
        return {std::begin(MARCH_B_ELEMENTS), std::end(MARCH_B_ELEMENTS)};
    case MARCH_SS:
        return {std::begin(MARCH_SS_ELEMENTS), std::end(MARCH_SS_ELEMENTS)};
    case MARCH_C_MINUS:
        break;
    }
    // A value outside the enumeration also ends up here, and MarchName falls back to March C- in
    // the same way, so the name shown and the elements run stay matched.
    return {std::begin(MARCH_C_MINUS_ELEMENTS), std::end(MARCH_C_MINUS_ELEMENTS)};
}

// Cells between two checks of the stop request.
constexpr DWORD STOP_CHECK_CELLS = 4096;

// Four bytes are handled apart because shifting a 32-bit value by 32 is undefined. A width of 2
// gives (1 << 16) - 1 = 0xFFFF.
DWORD WidthMask(UINT nWidth) {
    return nWidth >= 4 ? 0xFFFFFFFFul : (1ul << (8 * nWidth)) - 1;
}

} // namespace

// The parsed form of an ElementSpec. Run builds it once per element, so the loop over the cells
// does not have to parse text.
struct CMarchTest::Element {
    Order order;
    std::vector<Operation> operations;
    CString strName; // "M1 ⇑(r0,w1)"
};

std::vector<DWORD> MarchBackgrounds(UINT nWidth) {
    // A solid background and, for wider words, the ones that give every pair of bits of a word
    // both different and equal values in some background.
    switch (nWidth) {
    case 2:
        // Two bits differ in the background of each binary digit in which their positions differ:
        // bits 0 and 8 differ only in 0x00FF, bits 0 and 3 in both 0x5555 and 0x3333. Dropping one
        // background would leave some pairs without differing values.
        return {0x0000, 0x5555, 0x3333, 0x0F0F, 0x00FF};
    case 4:
        return {0x00000000, 0x55555555, 0x33333333, 0x0F0F0F0F, 0x00FF00FF, 0x0000FFFF};
    default:
        return {0x00};
    }
}

LPCWSTR MarchName(MARCH_ALGORITHM algorithm) {
    switch (algorithm) {
    case MARCH_B:
        return _T("March B");
    case MARCH_SS:
        return _T("March SS");
    case MARCH_C_MINUS:
        break;
    }
    return _T("March C-");
}

UINT MarchOperationsPerCell(MARCH_ALGORITHM algorithm) {
    UINT nOperations = 0;
    for (const ElementSpec& layout : ElementsOf(algorithm)) {
        // Each operation is two characters, with a comma between operations; adding 1 makes up for
        // the comma missing at the end. "r0,w1" has 5 characters, so (5 + 1) / 3 = 2 operations.
        nOperations += static_cast<UINT>((std::strlen(layout.pszOperations) + 1) / 3);
    }
    return nOperations;
}

CMarchTest::CMarchTest(HANDLE hDevice, MARCH_ALGORITHM algorithm, UINT nWidth)
    : m_hDevice(hDevice), m_algorithm(algorithm), m_nWidth(nWidth) {}

// Picks up the calling thread's last error code itself, so it must be called before any other call
// can change that code.
void CMarchTest::Fail(LPCWSTR pszText) {
    m_strError.Format(_T("%s Error: %d"), pszText, static_cast<int>(GetLastError()));
}

// Sizes the memory, parses the element strings once, then runs the whole element sequence on one
// background after another. The first element that returns FALSE ends the run, with m_strError
// already set by whatever failed.
BOOL CMarchTest::Run(const std::function<bool()>& pfnStop) {
    m_dwSize = GetMemorySize(m_hDevice);
    if (m_dwSize == INVALID_FILE_SIZE) {
        // INVALID_FILE_SIZE must not stay in the member, as MemorySize() and Title() would show it
        // as a real size.
        m_dwSize = 0;
        Fail(_T("Error reading SRAM size."));
        return FALSE;
    }
    // Zero needs its own test because 0 % m_nWidth is 0 as well. Past this point the cells cover
    // the memory exactly, so no access reaches beyond its end.
    if (m_dwSize == 0 || m_dwSize % m_nWidth != 0) {
        m_strError.Format(_T("The SRAM size of %lu bytes is not a whole number of %u-byte words."),
                          m_dwSize, m_nWidth);
        return FALSE;
    }
    m_dwCells = m_dwSize / m_nWidth;
    // The flags last over all elements and backgrounds of the run, which is what keeps an address
    // from being listed again by a later element.
    m_failed.assign(m_dwCells, false);

    std::vector<Element> elements;
    for (const ElementSpec& layout : ElementsOf(m_algorithm)) {
        Element element{layout.order, {}, {}};
        element.strName.Format(_T("M%u %s("), static_cast<UINT>(elements.size()),
                               layout.order == Order::Up     ? _T("\u21D1")
                               : layout.order == Order::Down ? _T("\u21D3")
                                                             : _T("\u21D5"));
        // Steps over two characters, and over the comma if one follows. In "r0,w1" p moves by 3
        // from "r0" to "w1", and from there by 2 onto the terminator, which ends the loop; a step
        // of 3 there would run past it.
        for (const char* p = layout.pszOperations; *p != 0; p += p[2] == ',' ? 3 : 2) {
            element.operations.push_back({p[0] == 'w', p[1] == '1'});
            element.strName.AppendFormat(_T("%s%c%c"), p == layout.pszOperations ? _T("") : _T(","),
                                         static_cast<WCHAR>(p[0]), static_cast<WCHAR>(p[1]));
        }
        element.strName += _T(")");
        elements.push_back(std::move(element));
    }

    const std::vector<DWORD> backgrounds = MarchBackgrounds(m_nWidth);
    for (const DWORD dwBackground : backgrounds) {
        for (const Element& element : elements) {
            CString strWhere = element.strName;
            // With a single background the name says nothing about it. Otherwise the value is
            // padded to two digits per byte, so 2-byte words show 0x00FF and not 0xFF.
            if (backgrounds.size() > 1) {
                strWhere.AppendFormat(_T(", background 0x%0*lX"), static_cast<int>(2 * m_nWidth),
                                      dwBackground);
            }
            if (!RunElement(element, dwBackground, strWhere, pfnStop)) {
                return FALSE;
            }
        }
    }
    return TRUE;
}

// Every cell in the element's order, each with all of the element's operations before the
// next cell: the order in which coupled cells see each other's writes is what the algorithm
// relies on.
BOOL CMarchTest::RunElement(const Element& element, DWORD dwBackground, const CString& strWhere,
                            const std::function<bool()>& pfnStop) {
    // The mask cuts the inverse to the access width: 0x00FF becomes 0xFF00 for 2-byte words.
    // Without it the upper bits would be ones, and no narrow read could match, since ReadCell
    // leaves those bits zero.
    const DWORD dwInverse = ~dwBackground & WidthMask(m_nWidth);
    for (DWORD n = 0; n < m_dwCells; ++n) {
        // The counter runs upwards in both orders, which avoids an unsigned countdown past zero;
        // with four cells, Down visits 3, 2, 1, 0.
        const DWORD dwCell = element.order == Order::Down ? m_dwCells - 1 - n : n;
        for (const Operation& operation : element.operations) {
            const DWORD dwValue = operation.bOne ? dwInverse : dwBackground;
            if (operation.bWrite) {
                if (!WriteCell(dwCell, dwValue)) {
                    return FALSE;
                }
                continue;
            }
            DWORD dwRead = 0;
            if (!ReadCell(dwCell, dwRead)) {
                return FALSE;
            }
            // Only a cell's first wrong read is recorded, but its remaining operations still run,
            // so that its neighbours meet the full sequence of writes.
            if (dwRead != dwValue && !m_failed[dwCell]) {
                m_failed[dwCell] = true;
                m_failures.Add(dwCell * m_nWidth, dwValue, dwRead, strWhere);
            }
        }
        // Holds for n = 4095, 8191 and so on, so an element over fewer than 4096 cells never asks.
        // The check follows a cell's last operation and thus never splits a cell's sequence. An
        // empty pfnStop has to be skipped, because calling it would throw.
        if (n % STOP_CHECK_CELLS == STOP_CHECK_CELLS - 1 && pfnStop && pfnStop()) {
            m_strError = _T("Test stopped.");
            return FALSE;
        }
    }
    return TRUE;
}

// Each access names its cell's offset in an OVERLAPPED, so no cell needs a move of the handle's
// position first.
OVERLAPPED CMarchTest::CellOffset(DWORD dwCell) const {
    OVERLAPPED overlapped = {};
    // The product stays below m_dwSize, itself a DWORD, so it cannot overflow and the zeroed
    // OffsetHigh is right.
    overlapped.Offset = dwCell * m_nWidth;
    return overlapped;
}

BOOL CMarchTest::ReadCell(DWORD dwCell, DWORD& dwValue) {
    DWORD dwRead = 0;
    // A 1- or 2-byte read fills only the low bytes of the value; the others must be zero for the
    // comparison in RunElement.
    dwValue = 0;
    OVERLAPPED overlapped = CellOffset(dwCell);
    if (!ReadFile(m_hDevice, &dwValue, m_nWidth, &dwRead, &overlapped) || dwRead != m_nWidth) {
        Fail(_T("Can not read SRAM."));
        return FALSE;
    }
    return TRUE;
}

BOOL CMarchTest::WriteCell(DWORD dwCell, DWORD dwValue) {
    DWORD dwWritten = 0;
    OVERLAPPED overlapped = CellOffset(dwCell);
    // Windows being little-endian, the first m_nWidth bytes at &dwValue are its low bytes, the
    // ones that carry the pattern.
    if (!WriteFile(m_hDevice, &dwValue, m_nWidth, &dwWritten, &overlapped) ||
        dwWritten != m_nWidth) {
        Fail(_T("Can not write to SRAM."));
        return FALSE;
    }
    return TRUE;
}

// The size comes from Run and is 0 before it. The operation count is per background: March C- with
// 2-byte words performs 10 on each of 5 backgrounds, 50 per cell.
CString CMarchTest::Title() const {
    const size_t nBackgrounds = MarchBackgrounds(m_nWidth).size();
    CString strTitle;
    strTitle.Format(_T("%s with %u-bit accesses over %lu bytes (%u operations per cell, %u %s)."),
                    MarchName(m_algorithm), 8 * m_nWidth, m_dwSize,
                    MarchOperationsPerCell(m_algorithm), static_cast<UINT>(nBackgrounds),
                    nBackgrounds == 1 ? _T("background") : _T("backgrounds"));
    return strTitle;
}

CString CMarchTest::Report() const {
    return m_failures.Format(m_nWidth) + Summary();
}

// Goes by the failure count alone, so it speaks for the whole memory only after Run has returned
// TRUE.
CString CMarchTest::Summary() const {
    CString strReport;
    if (m_failures.Count() == 0) {
        strReport.AppendFormat(_T("%s passed."), MarchName(m_algorithm));
    } else {
        strReport.AppendFormat(_T("%s found %llu failing %s (%u listed)."), MarchName(m_algorithm),
                               m_failures.Count(),
                               m_failures.Count() == 1 ? _T("address") : _T("addresses"),
                               static_cast<UINT>(m_failures.Listed().size()));
    }
    return strReport;
}
