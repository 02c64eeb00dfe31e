// Reading machine.toml: every key checked for type and range, unknown keys refused, so that a
// typo in a fault switch never passes silently.
#include "config.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>

namespace kestrel::machine {
namespace {

// Turns the text of a machine configuration into a MachineConfig, or throws a std::runtime_error
// that names the file and the place of the problem. ParseConfig() walks the parsed tree from the
// root and hands each nested table to a reader function, which works on it through a TableReader.
// The getters leave a default in place when a key is absent, check it when present and mark it as
// used; a closing Finish() then refuses the leftovers. Sizes are read before the keys whose limits
// depend on them, so the order of calls within a reader matters.
constexpr std::uint32_t kMaxMemorySize = 256u << 20;
constexpr std::uint32_t kMaxRegisterSize = 16u << 20;
constexpr std::uint32_t kMinFlashSize = 64u << 10;
constexpr std::uint32_t kMaxFlashSize = 16u << 20; // 24-bit addresses
constexpr std::uint32_t kMaxPortCount = 256;
constexpr std::uint32_t kMaxBusyUs = 60'000'000;
constexpr std::size_t kMaxCards = 8;

// Reads the keys of one table, remembering which were consumed so that the rest can be
// reported as unknown.
class TableReader {
public:
    // Keeps references to the table and the file path, so both must outlive the reader; path is
    // the reader's own copy and is empty for the root table.
    TableReader(const toml::table& table, std::string path, const std::filesystem::path& file)
        : table_(table), path_(std::move(path)), file_(file) {}

    // Callers use a pointer right after the null check that ends in Fail(), so it must not return;
    // [[noreturn]] states that. A message reads like "machine.toml: card[0].flash.size: must be a
    // power of two".
    [[noreturn]] void Fail(std::string_view key, std::string_view problem) const {
        throw std::runtime_error(file_.string() + ": " + Name(key) + ": " + std::string(problem));
    }

    std::string Name(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }

    // Each getter goes through here, which is what lets Finish() tell a known key from a typo. An
    // absent key gives null, the getters' signal to keep the default; looking into the table
    // directly, as Require() does, leaves the key unmarked.
    const toml::node* Take(std::string_view key) {
        const toml::node* node = table_.get(key);
        if (node != nullptr) {
            used_.insert(std::string(key));
        }
        return node;
    }

    // An absent key leaves out as it was. The cast to T loses nothing provided that min and max
    // both fit in T, which the caller has to ensure: a new key with a wider range than its field
    // would be cut down silently.
    template <class T>
    void Integer(std::string_view key, T& out, std::int64_t min, std::int64_t max) {
        const toml::node* node = Take(key);
        if (node == nullptr) {
            return;
        }
        out = static_cast<T>(IntegerValue(*node, key, min, max));
    }

    std::int64_t IntegerValue(const toml::node& node, std::string_view key, std::int64_t min,
                              std::int64_t max) const {
        // as_integer() converts nothing, so 1.0 or "1" is refused. This method also serves single
        // array elements, where key names the whole array.
        const auto* value = node.as_integer();
        if (value == nullptr) {
            Fail(key, "expected an integer");
        }
        const std::int64_t v = value->get();
        if (v < min || v > max) {
            std::ostringstream problem;
            problem << "value " << v << " out of range (" << min << " to " << max << ")";
            Fail(key, problem.str());
        }
        return v;
    }

    void Boolean(std::string_view key, bool& out) {
        const toml::node* node = Take(key);
        if (node == nullptr) {
            return;
        }
        const auto* value = node->as_boolean();
        if (value == nullptr) {
            Fail(key, "expected true or false");
        }
        out = value->get();
    }

    // One of the given words; the value names the choice.
    template <class T>
    void Choice(std::string_view key, T& out,
                std::initializer_list<std::pair<std::string_view, T>> choices) {
        const toml::node* node = Take(key);
        if (node == nullptr) {
            return;
        }
        std::string words;
        for (const auto& [word, value] : choices) {
            // The match is exact, including case: battery = "Good" fails and the message lists
            // "good", "dead", "weak". That list is complete because Fail() is reached after the
            // loop has passed each choice.
            if (node->is_string() && node->as_string()->get() == word) {
                out = value;
                return;
            }
            words += (words.empty() ? "\"" : ", \"") + std::string(word) + "\"";
        }
        Fail(key, "expected one of " + words);
    }

    // A number from min to max, written as an integer or a float.
    void Fraction(std::string_view key, double& out, double min, double max) {
        const toml::node* node = Take(key);
        if (node == nullptr) {
            return;
        }
        const std::optional<double> value = node->value<double>();
        if (!value || !node->is_number()) {
            Fail(key, "expected a number");
        }
        // TOML has nan, and these comparisons are false for it. Negating the in-range test refuses
        // it, where *value < min || *value > max would let it pass.
        if (!(*value >= min && *value <= max)) {
            std::ostringstream problem;
            problem << "value " << *value << " out of range (" << min << " to " << max << ")";
            Fail(key, problem.str());
        }
        out = *value;
    }

    // Tells an absent key (null) from an empty array, which is returned as such; ReadResources()
    // depends on the difference.
    const toml::array* Array(std::string_view key) {
        const toml::node* node = Take(key);
        if (node == nullptr) {
            return nullptr;
        }
        const auto* array = node->as_array();
        if (array == nullptr) {
            Fail(key, "expected an array");
        }
        return array;
    }

    const toml::table* Table(std::string_view key) {
        const toml::node* node = Take(key);
        if (node == nullptr) {
            return nullptr;
        }
        const auto* table = node->as_table();
        if (table == nullptr) {
            Fail(key, "expected a table");
        }
        return table;
    }

    // Refuses every key that no reader asked for.
    void Finish() const {
        // Has to run after the last getter, since a key not yet read counts as unknown here. It
        // throws at the first leftover, so two typos surface one at a time.
        for (auto&& [key, node] : table_) {
            if (!used_.contains(std::string(key.str()))) {
                Fail(key.str(), "unknown key");
            }
        }
    }

private:
    const toml::table& table_;
    std::string path_;
    const std::filesystem::path& file_;
    std::set<std::string, std::less<>> used_;
};

// Calls `read` with a reader for each table of an array of inline tables under `key`.
template <class Entry, class ReadEntry>
std::vector<Entry> ReadEntries(TableReader& reader, std::string_view key, std::string_view form,
                               const std::filesystem::path& file, ReadEntry read) {
    std::vector<Entry> entries;
    const toml::array* array = reader.Array(key);
    if (array == nullptr) {
        return entries;
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
        // The index goes into the name so that a message points at the entry, such as
        // card[0].memory_stuck_at_0[1].mask for the second one.
        const std::string name = reader.Name(key) + "[" + std::to_string(i) + "]";
        const auto* table = array->get(i)->as_table();
        if (table == nullptr) {
            throw std::runtime_error(file.string() + ": " + name + ": expected a table " +
                                     std::string(form));
        }
        TableReader entry(*table, name, file);
        // read() must ask entry for each key it allows before Finish() runs on the same reader,
        // otherwise a valid key would be refused. The entries keep the order of the file.
        entries.push_back(read(entry, *table));
        entry.Finish();
    }
    return entries;
}

// The getters accept a missing key in silence, which will not do for a fault entry without, say,
// its mask. The check looks at the table directly and marks nothing as used, so the keys must
// still be read through entry afterwards.
void Require(const TableReader& entry, const toml::table& table,
             std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (table.get(key) == nullptr) {
            entry.Fail(key, "required");
        }
    }
}

// Serves both memory and flash: offsetKey is "offset" for the stuck-at lists and "address" for
// program_fails, and is used in the lookup as well as in the error texts.
std::vector<ByteMask> ReadByteMasks(TableReader& reader, std::string_view key,
                                    std::string_view offsetKey, std::uint32_t limit,
                                    const std::filesystem::path& file) {
    const std::string form = "{ " + std::string(offsetKey) + " = ..., mask = ... }";
    return ReadEntries<ByteMask>(
        reader, key, form, file, [&](TableReader& entry, const toml::table& table) {
            ByteMask mask;
            if (table.get(offsetKey) == nullptr || table.get("mask") == nullptr) {
                entry.Fail(offsetKey, std::string("both ") + std::string(offsetKey) +
                                          " and mask are required");
            }
            // limit is a count, so the highest offset is one less: 524287 for a memory of 524288
            // bytes. Widening to 64 bits first keeps the subtraction signed.
            entry.Integer(offsetKey, mask.offset, 0, static_cast<std::int64_t>(limit) - 1);
            entry.Integer("mask", mask.mask, 0, 0xFF);
            return mask;
        });
}

std::vector<TransitionFault> ReadTransitionFaults(TableReader& reader, std::uint32_t memorySize,
                                                  const std::filesystem::path& file) {
    return ReadEntries<TransitionFault>(
        reader, "memory_transition_fails",
        "{ offset = ..., mask = ..., direction = \"rise\" | \"fall\" }", file,
        [&](TableReader& entry, const toml::table& table) {
            Require(entry, table, {"offset", "mask", "direction"});
            TransitionFault fault;
            // The bound is the memory_size already read for this card, so offsets are checked
            // against the configured size and not the default.
            entry.Integer("offset", fault.offset, 0, std::int64_t{memorySize} - 1);
            entry.Integer("mask", fault.mask, 0, 0xFF);
            entry.Choice("direction", fault.direction,
                         {{"rise", Transition::Rise}, {"fall", Transition::Fall}});
            return fault;
        });
}

std::vector<CouplingFault> ReadCouplingFaults(TableReader& reader, std::uint32_t memorySize,
                                              const std::filesystem::path& file) {
    return ReadEntries<CouplingFault>(
        reader, "memory_coupling",
        "{ aggressor = ..., victim = ..., mask = ..., kind = ..., on = ... }", file,
        [&](TableReader& entry, const toml::table& table) {
            // The key "on" is left out of this list: without it the fault keeps the trigger that
            // CouplingFault starts with.
            Require(entry, table, {"aggressor", "victim", "mask", "kind"});
            CouplingFault fault;
            entry.Integer("aggressor", fault.aggressor, 0, std::int64_t{memorySize} - 1);
            entry.Integer("victim", fault.victim, 0, std::int64_t{memorySize} - 1);
            if (fault.victim == fault.aggressor) {
                entry.Fail("victim", "must differ from the aggressor");
            }
            entry.Integer("mask", fault.mask, 0, 0xFF);
            entry.Choice("kind", fault.kind,
                         {{"invert", CouplingKind::Invert},
                          {"set", CouplingKind::Set},
                          {"clear", CouplingKind::Clear}});
            entry.Choice("on", fault.on,
                         {{"rise", CouplingTrigger::Rise},
                          {"fall", CouplingTrigger::Fall},
                          {"any", CouplingTrigger::Any}});
            return fault;
        });
}

std::vector<ResourceKind> ReadResources(TableReader& reader) {
    std::vector<ResourceKind> kinds;
    const toml::array* array = reader.Array("resources");
    if (array == nullptr) {
        // No resources key gives the default list, whereas resources = [] gives a card with no
        // ranges and no interrupt.
        return CardConfig{}.resources;
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
        const auto* name = array->get(i)->as_string();
        // An entry that is not a string gets text that matches none of the words, so it ends in
        // the same error as a misspelt one.
        const std::string_view text = name != nullptr ? std::string_view(name->get()) : "";
        if (text == "memory") {
            kinds.push_back(ResourceKind::Memory);
        } else if (text == "port") {
            kinds.push_back(ResourceKind::Port);
        } else if (text == "interrupt") {
            kinds.push_back(ResourceKind::Interrupt);
        } else if (text == "unavailable") {
            kinds.push_back(ResourceKind::Unavailable);
        } else {
            reader.Fail("resources", "entry " + std::to_string(i) +
                                         " must be \"memory\", \"port\", \"interrupt\" or "
                                         "\"unavailable\"");
        }
    }
    // The three limits hold independently: 17 interrupts fail on the total alone, and 7 memory
    // ranges fail though the total is below 16. The list keeps its order because
    // CardModel::Place() assigns roles by order of appearance.
    if (std::count(kinds.begin(), kinds.end(), ResourceKind::Memory) > 6 ||
        std::count(kinds.begin(), kinds.end(), ResourceKind::Port) > 4 || kinds.size() > 16) {
        reader.Fail("resources", "too many entries (at most 6 memory, 4 port, 16 in all)");
    }
    return kinds;
}

bool IsPowerOfTwo(std::uint32_t value) {
    // A power of two has one set bit, which value - 1 clears while setting those below: 0x100000 &
    // 0x0FFFFF is 0, but 0x180000 & 0x17FFFF leaves 0x100000. Zero would pass the mask test and is
    // excluded first.
    return value != 0 && (value & (value - 1)) == 0;
}

FlashConfig ReadFlash(const toml::table& table, const std::string& path,
                      const std::filesystem::path& file) {
    FlashConfig flash;
    TableReader reader(table, path, file);
    reader.Integer("size", flash.size, kMinFlashSize, kMaxFlashSize);
    if (!IsPowerOfTwo(flash.size)) {
        reader.Fail("size", "must be a power of two");
    }
    if (const toml::array* id = reader.Array("jedec_id")) {
        // Each byte is range-checked on its own, after the length check has made elements 0 to 2
        // valid to fetch. An absent key keeps the default identifier.
        if (id->size() != 3) {
            reader.Fail("jedec_id", "expected three bytes, e.g. [0xEF, 0x40, 0x14]");
        }
        for (std::size_t i = 0; i < 3; ++i) {
            flash.jedecId[i] =
                static_cast<std::uint8_t>(reader.IntegerValue(*id->get(i), "jedec_id", 0, 0xFF));
        }
    }
    reader.Integer("page_program_us", flash.pageProgramUs, 0, kMaxBusyUs);
    reader.Integer("erase_4k_us", flash.erase4kUs, 0, kMaxBusyUs);
    reader.Integer("erase_32k_us", flash.erase32kUs, 0, kMaxBusyUs);
    reader.Integer("erase_64k_us", flash.erase64kUs, 0, kMaxBusyUs);
    reader.Integer("chip_erase_us", flash.chipEraseUs, 0, kMaxBusyUs);
    reader.Integer("write_status_us", flash.writeStatusUs, 0, kMaxBusyUs);
    reader.Integer("busy_status_reads", flash.busyStatusReads, 0, 1'000'000);
    reader.Boolean("absent", flash.absent);
    reader.Boolean("stays_busy", flash.staysBusy);
    reader.Boolean("write_protected", flash.writeProtected);
    reader.Integer("program_fail_mask", flash.programFailMask, 0, 0xFF);
    flash.programFails = ReadByteMasks(reader, "program_fails", "address", flash.size, file);
    reader.Finish();
    return flash;
}

CardConfig ReadCard(const toml::table& table, const std::string& path,
                    const std::filesystem::path& file) {
    CardConfig card;
    TableReader reader(table, path, file);
    reader.Integer("vendor_id", card.vendorId, 0, 0xFFFF);
    reader.Integer("device_id", card.deviceId, 0, 0xFFFF);
    reader.Integer("revision_id", card.revisionId, 0, 0xFF);
    reader.Integer("command", card.command, 0, 0xFFFF);
    // Not compared with port_count here: a position whose register does not fit is accepted, and
    // CardModel then decodes no programming port.
    reader.Integer("port_position", card.portPosition, 0, 0xFF);
    card.resources = ReadResources(reader);
    reader.Integer("memory_size", card.memorySize, 1, kMaxMemorySize);
    reader.Integer("register_size", card.registerSize, 2, kMaxRegisterSize);
    reader.Integer("register_offset", card.registerOffset, 0, kMaxRegisterSize - 2);
    // The range above holds for the largest possible window; this compares with the configured
    // one. With a register_size of 65536 the last offset accepted is 65534. It also runs when just
    // register_size is given, so shrinking the window below the default offset is caught too.
    if (card.registerOffset + 2 > card.registerSize) {
        reader.Fail("register_offset", "the 16-bit register must lie inside register_size (" +
                                           std::to_string(card.registerSize) + " bytes)");
    }
    reader.Integer("port_count", card.portCount, 1, kMaxPortCount);
    reader.Boolean("bus_interface_at_add", card.busInterfaceAtAdd);
    reader.Boolean("bus_interface_at_prepare", card.busInterfaceAtPrepare);
    reader.Boolean("memory_mapping_fails", card.memoryMappingFails);
    reader.Boolean("register_mapping_fails", card.registerMappingFails);
    reader.Integer("ready_after_reads", card.readyAfterReads, 0, 1'000'000);
    reader.Boolean("register_never_ready", card.registerNeverReady);
    card.memoryStuckAt0 =
        ReadByteMasks(reader, "memory_stuck_at_0", "offset", card.memorySize, file);
    card.memoryStuckAt1 =
        ReadByteMasks(reader, "memory_stuck_at_1", "offset", card.memorySize, file);
    reader.Integer("memory_alias_mask", card.memoryAliasMask, 0,
                   std::numeric_limits<std::uint32_t>::max());
    // The first range merely makes the value fit 32 bits; the real bound is the memory size, so
    // 524288 bytes allow masks up to 0x7FFFF.
    if (card.memoryAliasMask >= card.memorySize) {
        reader.Fail("memory_alias_mask", "must only hold address bits below memory_size");
    }
    card.memoryTransitionFails = ReadTransitionFaults(reader, card.memorySize, file);
    card.memoryCoupling = ReadCouplingFaults(reader, card.memorySize, file);
    reader.Choice("battery", card.battery,
                  {{"good", Battery::Good}, {"dead", Battery::Dead}, {"weak", Battery::Weak}});
    reader.Fraction("battery_weak_bits", card.batteryWeakBits, 0.0, 1.0);
    reader.Integer("battery_seed", card.batterySeed, 0, std::numeric_limits<std::int64_t>::max());
    // Without a [card.flash] table the defaults stand. The name passed on is card[0].flash for the
    // first card, so that flash errors show which card they belong to.
    if (const toml::table* flash = reader.Table("flash")) {
        card.flash = ReadFlash(*flash, reader.Name("flash"), file);
    }
    reader.Finish();
    return card;
}

// The [host] table: which bus the machine folder stands for and, for the computer's own PCI
// bus, where it is listed, a stand-in function, its BARs and the power-off command.
void ReadHost(const toml::table& table, MachineConfig& config, const std::filesystem::path& file) {
    // These keys are checked whichever bus is chosen, so a mistake under [host] fails the parse
    // even with bus = "simulated".
    TableReader reader(table, "host", file);
    reader.Choice("bus", config.bus, {{"simulated", BusKind::Simulated}, {"pci", BusKind::Pci}});
    if (const toml::node* root = reader.Take("sysfs_root")) {
        // The order of the tests matters: as_string() gives null for other types and front() needs
        // a non-empty string, so each test guards the next.
        if (!root->is_string() || root->as_string()->get().empty() ||
            root->as_string()->get().front() != '/') {
            reader.Fail("sysfs_root", "expected an absolute path");
        }
        config.host.root = root->as_string()->get();
    }
    if (const toml::node* address = reader.Take("address")) {
        std::string text = address->is_string() ? address->as_string()->get() : std::string();
        // Lower-cased before the check and stored that way, so "0000:00:1F.2" is kept as
        // "0000:00:1f.2". The lambda takes unsigned char because std::tolower is undefined for
        // negative values other than EOF.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!pci::IsPciAddress(text)) {
            reader.Fail("address", "expected a PCI address such as \"0000:00:03.0\"");
        }
        config.host.address = text;
    }
    if (const toml::array* bars = reader.Array("bars")) {
        for (std::size_t i = 0; i < bars->size(); ++i) {
            // Valid numbers are 0 to 5, the six BARs of an ordinary PCI function. The list keeps
            // the order given; [0, 2, 0] fails at its third entry.
            const auto bar =
                static_cast<unsigned>(reader.IntegerValue(*bars->get(i), "bars", 0, 5));
            // A BAR twice would be both the module memory and the register window.
            if (std::find(config.host.bars.begin(), config.host.bars.end(), bar) !=
                config.host.bars.end()) {
                reader.Fail("bars", "BAR " + std::to_string(bar) + " is named twice");
            }
            config.host.bars.push_back(bar);
        }
    }
    if (const toml::array* command = reader.Array("power_off_command")) {
        for (std::size_t i = 0; i < command->size(); ++i) {
            const toml::node* word = command->get(i);
            // Each array element is one word of the command; a string with spaces in it still
            // counts as one word. Refusing empty words also makes words[0].front() below valid.
            if (!word->is_string() || word->as_string()->get().empty()) {
                reader.Fail("power_off_command",
                            "expected the command's words, e.g. [\"systemctl\", \"poweroff\"]");
            }
            config.host.powerOffCommand.push_back(word->as_string()->get());
        }
        // A path relative to the working folder would run whatever lies there.
        const std::vector<std::string>& words = config.host.powerOffCommand;
        // "systemctl" has no slash and "/sbin/poweroff" starts with one, so both pass; "./off" and
        // "bin/off" are refused. The test covers the first word, not the arguments, and is skipped
        // for an empty array.
        if (!words.empty() && words[0].front() != '/' && words[0].find('/') != std::string::npos) {
            reader.Fail("power_off_command",
                        "the command is a name looked up in PATH or an absolute path, not " +
                            words[0]);
        }
    }
    reader.Finish();
}

} // namespace

// Syntax errors carry line and column, as in machine.toml:12:5; errors found later name the key
// instead. A failure in either stage throws, so the caller gets a complete configuration or none.
MachineConfig ParseConfig(std::string_view text, const std::filesystem::path& file) {
    toml::table root;
    try {
        root = toml::parse(text, file.string());
    } catch (const toml::parse_error& error) {
        std::ostringstream message;
        message << file.string() << ":" << error.source().begin.line << ":"
                << error.source().begin.column << ": " << error.description();
        throw std::runtime_error(message.str());
    }

    MachineConfig config;
    TableReader reader(root, "", file);
    reader.Boolean("power_off_refused", config.powerOffRefused);
    if (const toml::table* host = reader.Table("host")) {
        ReadHost(*host, config, file);
    }
    // [[card]] entries arrive as an array of tables; a single [card] is a table and fails with
    // "expected an array". Without the key no card is added.
    if (const toml::array* cards = reader.Array("card")) {
        if (cards->size() > kMaxCards) {
            reader.Fail("card", "at most " + std::to_string(kMaxCards) + " cards");
        }
        for (std::size_t i = 0; i < cards->size(); ++i) {
            const std::string path = "card[" + std::to_string(i) + "]";
            const auto* table = cards->get(i)->as_table();
            if (table == nullptr) {
                throw std::runtime_error(file.string() + ": " + path +
                                         ": expected a table ([[card]])");
            }
            config.cards.push_back(ReadCard(*table, path, file));
        }
    }
    reader.Finish();
    return config;
}

std::string DefaultConfigText() {
    // For ParseConfig() to accept this text, each key in it needs a matching getter, or Finish()
    // refuses it as unknown, and related values must agree, as register_offset 0x4000 + 2 does
    // with register_size 65536. A closing parenthesis followed directly by a double quote ends the
    // raw string, so the text must not contain that pair.
    return R"(# The simulated PC: its Kestrel cards and their fault switches.
# Every key is optional; docs/machine.md lists them all. Numbers may be written in hex (0x...).

# Refuse the request to power the PC off (ExitWindowsEx fails).
power_off_refused = false

# The card on this computer's own PCI bus instead of the simulated one (docs/pci.md):
# [host]
# bus = "pci"

[[card]]
vendor_id = 0x7D4B
device_id = 0x9C3E
revision_id = 3           # PCI Revision ID: the module's firmware version
command = 0x0000          # PCI Command register at power-on
port_position = 1         # configuration byte 0x41: programming-interface port position

# Resource list in order: the first memory range is the module memory, the second the
# register window, later ones are spare; the last port range holds the programming port.
resources = ["memory", "memory", "port", "interrupt"]
memory_size = 524288      # module memory (battery-backed SRAM), bytes
register_size = 65536     # register window, bytes
register_offset = 0x4000  # programming-interface register in the register window
port_count = 16           # length of the I/O port range

# Fault switches
bus_interface_at_add = true
bus_interface_at_prepare = true
memory_mapping_fails = false
register_mapping_fails = false
ready_after_reads = 1     # status reads that show the register form busy after a command
register_never_ready = false
memory_stuck_at_0 = []    # e.g. [{ offset = 0x10, mask = 0x01 }]
memory_stuck_at_1 = []
memory_alias_mask = 0     # address bits the memory ignores
memory_transition_fails = []  # e.g. [{ offset = 0x10, mask = 0x01, direction = "rise" }]
memory_coupling = []      # e.g. [{ aggressor = 0x10, victim = 0x11, mask = 0x01, kind = "invert", on = "rise" }]
battery = "good"          # "good", "dead" (contents lost at power-off) or "weak"
battery_weak_bits = 0.0001  # fraction of the bits a weak battery loses at power-off
battery_seed = 0          # 0: a different decay at every power-on; else a repeatable one

[card.flash]
size = 1048576
jedec_id = [0xEF, 0x40, 0x14]
page_program_us = 700
erase_4k_us = 45000
erase_32k_us = 120000
erase_64k_us = 150000
chip_erase_us = 3000000
write_status_us = 10000   # busy time of a status register write
busy_status_reads = 0     # the busy bit also stays set for this many status reads
absent = false
stays_busy = false
write_protected = false
program_fail_mask = 0x00  # bits that never program (stay 1) at every address
program_fails = []        # e.g. [{ address = 0x100, mask = 0x01 }]
)";
}

} // namespace kestrel::machine
