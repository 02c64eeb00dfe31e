// `kestrelctl metrics`: the card and the machine in the Prometheus text format, for
// node_exporter's textfile collector (a file replaced whole) or standard output.
#include <cstdio>
#include <sstream>
#include <string>
#include <system_error>

#include <machine/machine.h>

#include "Commands.h"
#include "Console.h"
#include "FlashPart.h"
#include "PrivateFile.h"
#include "SelfTestRecord.h"
#include "StopSignals.h"

namespace kestrel::tools {

namespace {

namespace fs = std::filesystem;

// The collector reads every *.prom file of its folder.
constexpr const char* TEXTFILE_NAME = "kestrel.prom";

// Builds the exposition text in call order. Each Gauge or Counter call appends a complete family,
// header first and then its one sample, so a metric name may be passed only once per object: a
// second call would repeat the HELP and TYPE lines, which the format does not allow.
class CMetrics {
public:
    void Gauge(const std::string& name, const std::string& help, double value,
               const std::string& labels = {}) {
        Family(name, help, "gauge");
        Sample(name, labels, value);
    }

    void Counter(const std::string& name, const std::string& help, double value) {
        Family(name, help, "counter");
        Sample(name, {}, value);
    }

    std::string Text() const { return m_text.str(); }

private:
    // The help text goes out unescaped, so callers must pass it without backslashes or line feeds;
    // a line feed would break the header in two.
    void Family(const std::string& name, const std::string& help, const char* type) {
        m_text << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }

    // The labels must arrive already joined by commas and escaped, as Label makes them; without
    // labels the braces are left out.
    void Sample(const std::string& name, const std::string& labels, double value) {
        m_text << name;
        if (!labels.empty())
            m_text << '{' << labels << '}';
        char number[32];
        // Seventeen significant digits bring a double back exactly, while whole numbers stay
        // plain: 1 prints as "1" and 1700000000 without an exponent.
        std::snprintf(number, sizeof(number), "%.17g", value);
        m_text << ' ' << number << '\n';
    }

    std::ostringstream m_text;
};

// A label value in the text format: backslash, double quote and line feed escaped.
std::string Label(const std::string& name, const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        // The backslash goes in front of the character, which the next statement then appends: a"b
        // becomes a\"b. A line feed is instead replaced by the two characters \n.
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return name + "=\"" + escaped + "\"";
}

// The digit count is a minimum, padded with zeros: Hex(0x1F, 4) gives "0x001F", and a wider value
// is not cut to it.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

// An unknown value becomes an empty label instead of a missing one, so the joining commas always
// fit.
std::string InfoLabels(const DeviceInfo& info) {
    std::string labels = Label("vendor_id", info.vendorId ? Hex(*info.vendorId, 4) : "");
    labels += "," + Label("device_id", info.deviceId ? Hex(*info.deviceId, 4) : "");
    std::string jedec;
    // Each byte gives two digits, with the "0x" cut off by substr(2): bytes 0x0A and 0x1B become
    // "0A1B".
    if (info.jedecId)
        for (const std::uint8_t byte : *info.jedecId)
            jedec += Hex(byte, 2).substr(2);
    labels += "," + Label("jedec_id", jedec);
    labels += "," + Label("prog_if", info.progIfForm.value_or(""));
    // Three outcomes: yes, no, or empty when it is not known.
    labels += "," + Label("supported", info.supported ? (*info.supported ? "yes" : "no") : "");
    return labels;
}

// A value that was not read gets no gauge at all, since a 0 would look like a measurement.
void AddCardMetrics(const DeviceInfo& info, CMetrics& metrics) {
    metrics.Gauge("kestrel_card_present", "Whether the Kestrel card answers (1) or not (0).",
                  info.present ? 1 : 0);
    if (!info.present)
        return;
    metrics.Gauge("kestrel_card_info", "Identification of the card; the value is always 1.", 1,
                  InfoLabels(info));
    if (info.memorySize)
        metrics.Gauge("kestrel_memory_size_bytes", "Size of the card's module memory.",
                      *info.memorySize);
    if (info.firmwareVersion)
        metrics.Gauge("kestrel_firmware_version", "Firmware version of the interface module.",
                      *info.firmwareVersion);
    if (info.flashProtection)
        metrics.Gauge("kestrel_flash_write_protected",
                      "Whether the flash's status protects any of its array (1) or not (0).",
                      info.flashProtection->Any() ? 1 : 0);
}

// The machine is opened before anything is appended, so an exception there leaves no half-written
// family in the text.
void AddMachineMetrics(const fs::path& folder, CMetrics& metrics) {
    const auto machine = kestrel::machine::Machine::Open(folder);
    metrics.Counter("kestrel_machine_power_cycles_total",
                    "Power cycles of the PC since its machine was made.",
                    static_cast<double>(machine->PowerCycles()));
}

// Without a record nothing is added, so a self-test that never ran does not show as a failed one.
void AddSelfTestMetrics(const fs::path& folder, CMetrics& metrics) {
    const std::optional<SelfTestRecord> record = ReadSelfTestRecord(folder);
    if (!record)
        return;
    metrics.Gauge("kestrel_selftest_last_success",
                  "Whether the last self-test passed every check (1) or not (0).",
                  record->passed ? 1 : 0);
    metrics.Gauge("kestrel_selftest_last_failed_checks", "Checks the last self-test failed.",
                  static_cast<double>(record->failed));
    metrics.Gauge("kestrel_selftest_last_run_timestamp_seconds",
                  "When the last self-test ended, in seconds since the Unix epoch.",
                  static_cast<double>(record->finishedAt));
}

} // namespace

int RunMetrics(const std::string& textfileFolder) {
    const fs::path folder = kestrel::machine::Machine::DefaultFolder();
    CMetrics metrics;
    // What can be read is written, and a failure shows as a gauge of its own, so that an alert
    // fires rather than an old file going on saying all is well.
    std::string failure;
    try {
        // The order decides what survives an exception: if the machine step throws, the card's
        // gauges stay, the self-test's are missing and the error gauge reads 1. If ReadDeviceInfo
        // itself throws, not even the card-present gauge is there.
        AddCardMetrics(ReadDeviceInfo(), metrics);
        AddMachineMetrics(folder, metrics);
        AddSelfTestMetrics(folder, metrics);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    metrics.Gauge("kestrel_metrics_error",
                  "Whether kestrelctl failed to read the card or the machine (1) or not (0).",
                  failure.empty() ? 0 : 1);
    // The failure status is kept rather than returned at once, because the metrics gathered so far
    // must still go out.
    int status = failure.empty() ? EXIT_OK : Fail(failure);
    if (textfileFolder.empty()) {
        std::fputs(metrics.Text().c_str(), stdout);
        std::fflush(stdout);
        return status;
    }
    HoldStopSignals("The metrics file is being written; the command ends by itself.\n");
    try {
        // Readable by the collector, which runs as its own user.
        ReplaceFile(fs::path(textfileFolder) / TEXTFILE_NAME, metrics.Text(), 0644);
    } catch (const std::system_error& error) {
        // A failed replacement sets the exit status even when reading had succeeded.
        status = Fail(error.what());
    }
    // A stop that came during the write is acted on only here, after the replacement has succeeded
    // or failed.
    if (StopRequested())
        EndByStopSignal();
    return status;
}

} // namespace kestrel::tools
