// CWrenDlg: identification fields and the initial dump at start, Read, Write, the byte edit's
// validation and its hexadecimal spin, and the About command of the system menu.
#include "WrenDlg.h"

#include <memory>
#include <new>

#include <tchar.h>

#include "AdvancedDlg.h"
#include "HexDump.h"
#include "SelfTestGuard.h"

namespace {

// The size of the dump shown when the dialog opens.
constexpr DWORD INITIAL_DUMP_BYTES = 256;

// The value of one hexadecimal digit, or -1.
int HexDigit(WCHAR ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    return -1;
}

// TRUE for the texts the byte edit accepts: at most two hexadecimal digits, empty included.
BOOL IsByteText(const CString& strText) {
    if (strText.GetLength() > 2) {
        return FALSE;
    }
    for (int i = 0; i < strText.GetLength(); ++i) {
        if (HexDigit(strText[i]) < 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// The byte of one or two hexadecimal digits. An empty text names no byte: FALSE.
BOOL ParseByte(const CString& strText, BYTE& bValue) {
    if (strText.IsEmpty() || !IsByteText(strText)) {
        return FALSE;
    }
    int nValue = 0;
    for (int i = 0; i < strText.GetLength(); ++i) {
        nValue = nValue * 16 + HexDigit(strText[i]);
    }
    bValue = static_cast<BYTE>(nValue);
    return TRUE;
}

constexpr ProgramDlgResources kProgramResources{IDR_MAINFRAME, IDD_ABOUTBOX, IDM_ABOUTBOX,
                                                IDS_ABOUTBOX};

} // namespace

BEGIN_MESSAGE_MAP(CWrenDlg, CProgramDlg)
ON_BN_CLICKED(IDC_READ, &CWrenDlg::OnRead)
ON_BN_CLICKED(IDC_ADVANCED, &CWrenDlg::OnAdvanced)
ON_BN_CLICKED(IDC_WRITE, &CWrenDlg::OnWrite)
ON_EN_CHANGE(IDC_BYTE, &CWrenDlg::OnChangeByte)
ON_NOTIFY(UDN_DELTAPOS, IDC_BYTE_SPIN, &CWrenDlg::OnDeltaposByteSpin)
END_MESSAGE_MAP()

CWrenDlg::CWrenDlg(BOOL bServiceMode, CWnd* pParent)
    : CProgramDlg(IDD_WREN_DIALOG, kProgramResources, pParent), m_strByte(_T("00")),
      m_bServiceMode(bServiceMode) {}

CWrenDlg::~CWrenDlg() {
    m_font.DeleteObject();
}

void CWrenDlg::DoDataExchange(CDataExchange* pDX) {
    CProgramDlg::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_OUTPUT, m_strOutput);
    DDX_Text(pDX, IDC_COUNT, m_nCount);
    DDX_Text(pDX, IDC_READ_OFFSET, m_nReadOffset);
    DDX_Text(pDX, IDC_WRITE_OFFSET, m_nWriteOffset);
    DDX_Text(pDX, IDC_BYTE, m_strByte);
}

BOOL CWrenDlg::OnInitDialog() {
    CProgramDlg::OnInitDialog();

    CString strText;
    BYTE bFirmwareVersion = 0;
    if (QueryFirmwareVersion(m_device, &bFirmwareVersion)) {
        strText.Format(_T("%d"), bFirmwareVersion);
    } else {
        strText = _T("n/a");
    }
    SetDlgItemText(IDC_FIRMWARE_VERSION, strText);

    // The offsets run from 0 to the last byte, the count from 0 to the whole memory.
    const DWORD dwSize = GetMemorySize(m_device);
    if (dwSize != INVALID_FILE_SIZE) {
        strText.Format(_T("%d kB"), dwSize / 1024);
        SendDlgItemMessage(IDC_READ_OFFSET_SPIN, UDM_SETRANGE32, 0, dwSize - 1);
        SendDlgItemMessage(IDC_WRITE_OFFSET_SPIN, UDM_SETRANGE32, 0, dwSize - 1);
        SendDlgItemMessage(IDC_COUNT_SPIN, UDM_SETRANGE32, 0, dwSize);
    } else {
        strText = _T("n/a");
        SendDlgItemMessage(IDC_READ_OFFSET_SPIN, UDM_SETRANGE32, 0, 0);
        SendDlgItemMessage(IDC_WRITE_OFFSET_SPIN, UDM_SETRANGE32, 0, 0);
        SendDlgItemMessage(IDC_COUNT_SPIN, UDM_SETRANGE32, 0, 0);
    }
    SetDlgItemText(IDC_SRAM_SIZE, strText);

    // The byte spin counts 00 to FF in hexadecimal.
    SendDlgItemMessage(IDC_BYTE_SPIN, UDM_SETRANGE, 0, MAKELPARAM(255, 0));
    SendDlgItemMessage(IDC_BYTE_SPIN, UDM_SETBASE, 16, 0);
    SendDlgItemMessage(IDC_BYTE_SPIN, UDM_SETPOS, 0, MAKELPARAM(0, 0));

    WORD wDeviceId = 0;
    if (QueryDeviceId(m_device, &wDeviceId)) {
        strText.Format(_T("%X"), wDeviceId);
    } else {
        strText = _T("n/a");
    }
    SetDlgItemText(IDC_DEVICE_ID, strText);

    // The vendor is fixed for this card; it is never read from the device.
    SetDlgItemText(IDC_VENDOR_ID, strText == _T("n/a") ? _T("n/a") : _T("7D4B"));

    BYTE buffer[INITIAL_DUMP_BYTES];
    DWORD dwRead = 0;
    if (m_device.IsOpen() &&
        ReadMemory(m_device, m_nReadOffset, buffer, INITIAL_DUMP_BYTES, &dwRead)) {
        m_strOutput = FormatHexDump(buffer, dwRead);
    } else {
        m_strOutput = _T("n/a");
    }
    m_nCount = INITIAL_DUMP_BYTES;

    LOGFONT lf = {};
    lf.lfHeight = 10;
    wcscpy_s(lf.lfFaceName, LF_FACESIZE, _T("Lucida Console"));
    m_font.CreateFontIndirect(&lf);
    GetDlgItem(IDC_OUTPUT)->SetFont(&m_font, TRUE);

    UpdateData(FALSE);

    m_bInitialized = TRUE;
    return TRUE;
}

CString CWrenDlg::FormatHexDump(const BYTE* pBytes, DWORD dwCount) const {
    return CString(::FormatHexDump(pBytes, dwCount, m_nReadOffset));
}

void CWrenDlg::OnRead() {
    CWaitCursor wait;
    UpdateData(TRUE);

    // A negative count cannot be allocated; it shows as a failed allocation.
    std::unique_ptr<BYTE[]> buffer;
    if (m_nCount >= 0) {
        buffer.reset(new (std::nothrow) BYTE[static_cast<DWORD>(m_nCount)]);
    }
    DWORD dwRead = 0;
    if (m_device.IsOpen() && buffer != nullptr && m_nCount != 0 &&
        ReadMemory(m_device, m_nReadOffset, buffer.get(), static_cast<DWORD>(m_nCount), &dwRead)) {
        m_strOutput = FormatHexDump(buffer.get(), dwRead);
    } else {
        m_strOutput = _T("n/a");
    }

    UpdateData(FALSE);
}

void CWrenDlg::OnAdvanced() {
    CAdvancedDlg dlg(m_bServiceMode);
    dlg.DoModal();
}

void CWrenDlg::OnWrite() {
    UpdateData(TRUE);

    // An empty byte edit names no byte: nothing is written, and the user is told why.
    BYTE bValue = 0;
    if (!ParseByte(m_strByte, bValue)) {
        AfxMessageBox(IDS_NO_BYTE, MB_OK | MB_ICONINFORMATION);
        return;
    }

    // An interrupted or running self-test would put its saved memory back over the byte.
    CSelfTestGuard selfTestGuard;
    if (const SelfTestState state = selfTestGuard.Acquire(); state != SelfTestState::None) {
        AfxMessageBox(CSelfTestGuard::RefusalText(state).c_str(), MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    DWORD dwWritten = 0;
    if (m_device.IsOpen() && WriteMemory(m_device, m_nWriteOffset, &bValue, 1, &dwWritten)) {
        return;
    }
    CString strMessage;
    strMessage.Format(_T("Can not write to SRAM. Error: %d"), GetLastError());
    AfxMessageBox(strMessage, MB_OK);
}

void CWrenDlg::OnChangeByte() {
    // The exchange at the end of OnInitDialog also changes the text.
    if (!m_bInitialized) {
        return;
    }

    CString strText;
    GetDlgItemText(IDC_BYTE, strText);
    if (IsByteText(strText)) {
        m_strByte = strText;
    }
    // Puts a rejected text back, and with it every other member's value.
    UpdateData(FALSE);
}

void CWrenDlg::OnDeltaposByteSpin(NMHDR* pNMHDR, LRESULT* pResult) {
    const NMUPDOWN* pNMUpDown = reinterpret_cast<NMUPDOWN*>(pNMHDR);
    const int nPos = pNMUpDown->iPos;
    const int nDelta = pNMUpDown->iDelta;

    CString strText;
    if (nPos == 0 && nDelta == -1) {
        strText = _T("FF");
    } else if (nPos == 255 && nDelta == 1) {
        strText = _T("00");
    } else {
        strText.Format(_T("%02X"), nPos + nDelta);
    }
    SetDlgItemText(IDC_BYTE, strText);
    *pResult = 0;
}
