/*
 * Checks that a machine profile survives the trip between struct, JSON text and disk, and that bad
 * files, names and paths are refused with the right words. The format tests turn on two fixtures:
 * sample() with its expected text FULL, and minimal(), a short valid file to which a test adds the
 * keys it is about. Tests that save, list or look up folders first create a TempHome or an
 * environment guard, because the code under test finds its folders through the home and runtime
 * directories. The rest covers the text helpers beneath this: UTF-8 and UTF-16 conversion and
 * natural sorting.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "support/support.hpp"
#include "platform/paths.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

using testing_support::TempHome;
using testing_support::write_text;
using vm_profile::VmProfile;

// The text expected for sample(), compared byte for byte, so key order, two-space indents, one
// list item per line, the bare [] of an empty list and the lack of a final newline all count. The
// firmware and acceleration keys are absent because sample() leaves both at their defaults.
const char* FULL = R"({
  "name": "web",
  "qcow2_path": "/vm/web.qcow2",
  "iso_path": "/iso/debian.iso",
  "ram_mb": 2048,
  "cpus": 4,
  "spice_port": 5931,
  "ssh_host_port": 2223,
  "extra_udp_hostfwds": [
    4434
  ],
  "extra_tcp_hostfwds": [],
  "local_tcp_hostfwds": [
    8080,
    8081
  ],
  "auto_start": true,
  "cpu_model": "host",
  "gpu_accel": false,
  "notes": "hello"
})";

// Must stay in step with FULL: a field changed here needs the same change there. The TCP forward
// list, gpu_accel, firmware, acceleration and the unknown keys are left at their defaults, and
// FULL shows the first two as [] and false.
VmProfile sample() {
    VmProfile p;
    p.name = "web";
    p.qcow2_path = "/vm/web.qcow2";
    p.iso_path = "/iso/debian.iso";
    p.ram_mb = 2048;
    p.cpus = 4;
    p.spice_port = 5931;
    p.ssh_host_port = 2223;
    p.extra_udp_hostfwds = {4434};
    p.local_tcp_hostfwds = {8080, 8081};
    p.auto_start = true;
    p.cpu_model = "host";
    p.notes = "hello";
    return p;
}

TEST(ProfileFormat, SaveWritesTheExactBytesAndReadsBack) {
    // Has to exist before the save, since the profile's path is worked out from the home folder it
    // provides.
    TempHome home;
    ASSERT_TRUE(vm_profile::save(sample()).ok());
    auto path = home.home() / "Vandry" / "profiles" / "web.json";
    EXPECT_EQ(testing_support::read_text(path), FULL);
    auto loaded = vm_profile::load("web");
    // An ASSERT rather than an EXPECT, as the next line dereferences the result.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample());
}

TEST(ProfileFormat, MissingIsoIsWrittenAsNull) {
    auto p = sample();
    p.iso_path.reset();
    auto text = vm_profile::serialize(p);
    ASSERT_TRUE(text.ok());
    // The comma and newline in the searched text show that the key keeps its place among the
    // others with a null value, rather than being dropped from the file.
    EXPECT_NE(text->find("\"iso_path\": null,\n"), std::string::npos);
    EXPECT_EQ(text->back(), '}');
}

TEST(ProfileFormat, PathThatIsNotUtf8CannotBeSerialized) {
    TempHome home;
    auto p = sample();
    // The byte 0xFF cannot occur anywhere in UTF-8, while a POSIX path may hold it. JSON text has
    // no way to carry it, so the save must fail instead of writing a path that would read back
    // differently.
    p.qcow2_path = std::string("/vm/\xff.qcow2");
    auto saved = vm_profile::save(p);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "could not serialize profile: path contains invalid UTF-8 characters");
}

// Paths as text: exact both ways for every path, and valid UTF-8 only where the path is.
TEST(PathText, RoundTripsEveryPathAndSaysWhichAreUtf8) {
    struct Case {
        std::string text;
        bool utf8;
    };
    // The last row has the bit pattern of a three-byte sequence but encodes the surrogate U+D800,
    // which UTF-8 forbids, so a check of lead and continuation bytes alone would wrongly accept
    // it. The empty path counts as valid.
    Case cases[] = {{"/home/zoë/Vandry — VMs/web.qcow2", true}, {"/vm/🚀 ✓/a.qcow2", true}, {"", true},
                    {std::string("/vm/\xff\xfe.qcow2"), false}, {std::string("/vm/\xed\xa0\x80"), false}};
    for (const auto& c : cases) {
        auto path = common::path_from_utf8(c.text);
        // Comparing native() with a std::string relies on a platform whose paths are plain bytes.
        EXPECT_EQ(path.native(), c.text);
        EXPECT_EQ(common::path_text(path), c.text);
        // The strict conversion gives nothing for a path that is not UTF-8, whereas path_text
        // above hands back the raw bytes either way.
        EXPECT_EQ(common::path_to_utf8(path), c.utf8 ? std::optional(c.text) : std::nullopt) << c.text;
    }
}

// UTF-16 (the Windows form of paths): pairs, unpaired surrogates kept as themselves, and bytes
// that are not text replaced.
TEST(PathText, Utf16ConversionsKeepUnpairedSurrogatesAndReplaceInvalidBytes) {
    struct Case {
        std::u16string utf16;
        std::string utf8;
    };
    Case cases[] = {{u"C:\\Users\\Zoë\\Vandry — VMs", "C:\\Users\\Zoë\\Vandry — VMs"},
                    {u"🚀", "\xf0\x9f\x9a\x80"},
                    {std::u16string(1, char16_t(0xD83D)) + u"x", "\xed\xa0\xbdx"},
                    {std::u16string(1, char16_t(0xDE80)), "\xed\xba\x80"}};
    for (const auto& c : cases) {
        EXPECT_EQ(common::utf8_from_utf16(c.utf16), c.utf8);
        // The way back must restore the lone halves too, so the three-byte surrogate forms are not
        // treated as invalid bytes here, although path_to_utf8 refuses them.
        EXPECT_EQ(common::utf16_from_utf8(c.utf8), c.utf16);
    }
    // One U+FFFD stands for each bad byte, not for each bad sequence: the overlong C0 AF gives
    // two, and F4 90 80 80, which lies above U+10FFFF, gives four. The literal is cut into pieces
    // because a hex escape swallows following hex digits, so \xff directly before b would be read
    // as one number.
    EXPECT_EQ(common::utf16_from_utf8("a\xff" "b\xc0\xaf" "c\xf4\x90\x80\x80"), u"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFD\uFFFD");
    // The first two bytes of a three-byte character, cut off by the end of the text, also become
    // one mark per byte.
    EXPECT_EQ(common::utf16_from_utf8("\xe2\x82"), u"\uFFFD\uFFFD");
}

// The label is what a failure prints, since the text itself may be empty or not printable.
struct ParseCase {
    const char* what;
    std::string text;
    bool valid;
};

// The addition lands just before the closing brace, so it must be empty or start with a comma.
// Repeating a key already in the base text is the way to make a duplicate.
std::string minimal(const std::string& extra = "") {
    return R"({"name":"a","qcow2_path":"/a.qcow2","ram_mb":1,"cpus":1,"spice_port":5930,"ssh_host_port":2222)" +
           extra + "}";
}

TEST(ProfileFormat, ParseTable) {
    // Rows that spoil a basic key spell out the whole object, because adding the key through
    // minimal() would make it a duplicate and the row would fail for that reason instead. The
    // number rows sit on the edges: 4294967296 is one more than 32 bits can hold, 65536 one more
    // than a port can be, and 1.0 is refused although its value is whole. Duplicates are judged
    // within one object, so k may appear in both x and y.
    const ParseCase cases[] = {
        {"minimal", minimal(), true},
        {"unknown keys ignored", minimal(R"(,"colour":"green")"), true},
        {"iso null", minimal(R"(,"iso_path":null)"), true},
        {"missing ram_mb", R"({"name":"a","qcow2_path":"/a","cpus":1,"spice_port":1,"ssh_host_port":1})", false},
        {"missing name", R"({"qcow2_path":"/a","ram_mb":1,"cpus":1,"spice_port":1,"ssh_host_port":1})", false},
        {"duplicate key", minimal(R"(,"cpus":2)"), false},
        {"duplicate key in nested object keeps it valid", minimal(R"(,"x":{"k":1},"y":{"k":2})"), true},
        {"duplicate key inside a nested object", minimal(R"(,"x":{"k":1,"k":2})"), false},
        {"port 70000", R"({"name":"a","qcow2_path":"/a","ram_mb":1,"cpus":1,"spice_port":70000,"ssh_host_port":1})", false},
        {"negative ram", R"({"name":"a","qcow2_path":"/a","ram_mb":-1,"cpus":1,"spice_port":1,"ssh_host_port":1})", false},
        {"ram 2^32", R"({"name":"a","qcow2_path":"/a","ram_mb":4294967296,"cpus":1,"spice_port":1,"ssh_host_port":1})", false},
        {"ram as float", R"({"name":"a","qcow2_path":"/a","ram_mb":1.0,"cpus":1,"spice_port":1,"ssh_host_port":1})", false},
        {"name not a string", R"({"name":1,"qcow2_path":"/a","ram_mb":1,"cpus":1,"spice_port":1,"ssh_host_port":1})", false},
        {"forward list with 65536", minimal(R"(,"extra_udp_hostfwds":[65536])"), false},
        {"forward list not an array", minimal(R"(,"extra_tcp_hostfwds":4434)"), false},
        {"auto_start as string", minimal(R"(,"auto_start":"yes")"), false},
        {"iso as number", minimal(R"(,"iso_path":5)"), false},
        {"not an object", "[1,2]", false},
        {"not json", "name = a", false},
        {"empty", "", false},
        {"invalid UTF-8 in a string", minimal(",\"notes\":\"\xff\""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(vm_profile::parse(c.text).has_value(), c.valid) << c.what;
}

// A file that is not a profile says why, naming the first key at fault.
TEST(ProfileFormat, RefusalReasons) {
    // These texts reach the user, so they are compared whole. The row of 100 opening brackets is
    // also unfinished JSON, yet the depth limit is what gets reported, which means it is applied
    // while reading and not after.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"name":"a","qcow2_path":"/a","cpus":1,"spice_port":1,"ssh_host_port":1})", "\"ram_mb\" is missing"},
        {minimal(R"(,"cpus":2)"), "the key \"cpus\" is given twice"},
        {R"({"name":"a","qcow2_path":"/a","ram_mb":1,"cpus":1,"spice_port":70000,"ssh_host_port":1})",
         "\"spice_port\" is not a whole number from 0 to 65535"},
        {minimal(R"(,"extra_udp_hostfwds":[65536])"), "\"extra_udp_hostfwds\" is not a list of whole numbers from 0 to 65535"},
        {minimal(R"(,"auto_start":"yes")"), "\"auto_start\" is not true or false"},
        {"[1,2]", "not a JSON object"},
        {std::string(100, '['), "nested more than 64 levels deep"},
    };
    for (const auto& [text, why] : cases) {
        auto p = vm_profile::parse_checked(text);
        ASSERT_FALSE(p.ok()) << text;
        EXPECT_EQ(p.error(), why);
    }
    auto cut = vm_profile::parse_checked(R"({"name": "a",)");
    ASSERT_FALSE(cut.ok());
    // The text is 13 characters long, so column 14 is the place just past its end, where more
    // input was expected. Just the start of the message is compared, leaving the detail after the
    // colon free.
    EXPECT_EQ(cut.error().rfind("not valid JSON at line 1, column 14: ", 0), 0u) << cut.error();
    // Notepad's "Unicode" is UTF-16: said so, with the way back to UTF-8.
    const std::string utf16_why =
        "UTF-16 (little-endian) text, not UTF-8 (in Notepad: Save As, Encoding \"UTF-8\")";
    std::string wide = "\xFF\xFE";
    // Each ASCII character becomes its own byte and a zero byte, which is little-endian UTF-16.
    // The braces build a two-character string; a "\0" literal would be taken as empty and add
    // nothing.
    for (char c : std::string(R"({"name": "a"})")) wide += std::string{c, '\0'};
    // The second text has lost its two-byte order mark, so the encoding must also be recognised
    // from the zero bytes alone.
    for (const auto& text : {wide, wide.substr(2)}) {
        auto p = vm_profile::parse_checked(text);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error(), utf16_why);
    }
    // The length is passed because the literal holds a zero byte, at which the string would
    // otherwise end.
    EXPECT_EQ(vm_profile::parse_checked(std::string("\xFE\xFF\0{", 4)).error().rfind("UTF-16 (big-endian) text", 0), 0u);
}

// What QEMU would not honour in a readable profile, one sentence each.
TEST(ProfileFormat, UnusableValues) {
    EXPECT_TRUE(vm_profile::unusable_values(sample()).empty());
    auto p = sample();
    p.ram_mb = 0;
    p.cpus = 0;
    // One good port beside the bad one shows that a single zero is enough for the list to be
    // reported.
    p.local_tcp_hostfwds = {8080, 0};
    // The whole vector is compared, so the order matters as well: memory, processors, then
    // forwards.
    EXPECT_EQ(vm_profile::unusable_values(p),
              (std::vector<std::string>{
                  "\"ram_mb\" is 0: a guest needs memory, and QEMU would quietly give it its own default instead",
                  "\"cpus\" is 0: a guest needs a processor, and QEMU would quietly give it its own default instead",
                  "\"local_tcp_hostfwds\" holds port 0, which cannot be forwarded"}));
}

// The firmware key is optional: a file without it is a BIOS machine, a BIOS machine's file never
// gets it, and a word this version does not know is refused rather than started as BIOS.
TEST(ProfileFormat, FirmwareKey) {
    using vm_profile::Firmware;
    // An empty result in the second field means the whole file is refused, not that the firmware
    // falls back to a default. Words are matched with their case, so UEFI fails where uefi passes.
    const struct {
        const char* extra;
        std::optional<Firmware> read;
    } cases[] = {
        {"", Firmware::Bios},
        {R"(,"firmware":"bios")", Firmware::Bios},
        {R"(,"firmware":"uefi")", Firmware::Uefi},
        {R"(,"firmware":"uefi-secure")", Firmware::UefiSecure},
        {R"(,"firmware":"UEFI")", std::nullopt},
        {R"(,"firmware":"coreboot")", std::nullopt},
        {R"(,"firmware":1)", std::nullopt},
        {R"(,"firmware":null)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = vm_profile::parse(minimal(c.extra));
        // Folds a refused file and the firmware of an accepted one into a single optional, so one
        // comparison serves both kinds of row.
        EXPECT_EQ(p ? std::optional(p->firmware) : std::nullopt, c.read) << c.extra;
    }
    EXPECT_EQ(vm_profile::serialize(sample()).value(), FULL) << "a BIOS machine's file is what it always was";
    for (auto f : {Firmware::Uefi, Firmware::UefiSecure}) {
        auto p = sample();
        p.firmware = f;
        auto text = vm_profile::serialize(p).value();
        EXPECT_NE(text.find(std::string("\"firmware\": \"") + std::string(vm_profile::firmware_key(f)) + "\""),
                  std::string::npos)
            << text;
        // Finding the key in the text shows that it was written; reading it back shows that the
        // written word is one the parser accepts.
        EXPECT_EQ(vm_profile::parse(text), p);
    }
}

// The acceleration key is optional too: a file without it is Automatic, an Automatic machine's file
// is byte for byte what it was before the key existed, and a word this version does not know is
// refused with the words it does.
TEST(ProfileFormat, AccelerationKey) {
    using vm_profile::Acceleration;
    // Unlike "bios" for the firmware, the default has no word of its own here: Automatic is
    // expressed by leaving the key out, and "automatic" is refused like any unknown word.
    const struct {
        const char* extra;
        std::optional<Acceleration> read;
    } cases[] = {
        {"", Acceleration::Automatic},
        {R"(,"acceleration":"hardware")", Acceleration::Hardware},
        {R"(,"acceleration":"software")", Acceleration::Software},
        {R"(,"acceleration":"kvm")", std::nullopt},
        {R"(,"acceleration":"automatic")", std::nullopt},
        {R"(,"acceleration":true)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = vm_profile::parse(minimal(c.extra));
        EXPECT_EQ(p ? std::optional(p->acceleration) : std::nullopt, c.read) << c.extra;
    }
    EXPECT_EQ(vm_profile::parse_checked(minimal(R"(,"acceleration":"kvm")")).error(),
              "\"acceleration\" is not \"hardware\" or \"software\"");
    EXPECT_EQ(vm_profile::serialize(sample()).value(), FULL) << "an Automatic machine's file is what it always was";
    for (auto a : {Acceleration::Hardware, Acceleration::Software}) {
        auto p = sample();
        p.acceleration = a;
        auto text = vm_profile::serialize(p).value();
        EXPECT_NE(text.find(common::fill("\"acceleration\": \"{}\"", vm_profile::acceleration_key(a))), std::string::npos)
            << text;
        EXPECT_EQ(vm_profile::parse(text), p);
        // An older version keeps it among the keys it does not know and writes it back.
        p.acceleration = Acceleration::Automatic;
        // Values among the other keys are raw JSON text, so a string has to bring its own quotes.
        p.other_keys.emplace_back("acceleration", common::fill("\"{}\"", vm_profile::acceleration_key(a)));
        // The field is Automatic, so no acceleration key is due, and the entry of that name among
        // the other keys must be dropped for the text to equal FULL.
        EXPECT_EQ(vm_profile::serialize(p).value(), FULL) << "a known key is never taken from the others";
    }
}

// Keys a newer version wrote are kept through a load and a save here, values untouched, so going
// back and forth between versions loses nothing; known keys are never written twice.
TEST(ProfileFormat, KeysOfNewerVersionsSurviveASave) {
    auto p = vm_profile::parse(minimal(R"(,"colour":"green","future":{"list":[1,2.5,null],"on":true})"));
    ASSERT_TRUE(p);
    // The values are held as JSON text, not decoded: the string keeps its quotes, and the nested
    // object keeps its number, null and true as they were.
    const std::vector<std::pair<std::string, std::string>> kept{{"colour", R"("green")"},
                                                                {"future", R"({"list":[1,2.5,null],"on":true})"}};
    EXPECT_EQ(p->other_keys, kept);
    auto text = vm_profile::serialize(*p);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(R"("colour": "green")"), std::string::npos) << *text;
    // Parsing the output checks that the raw values were put back as valid JSON in the right
    // place.
    auto again = vm_profile::parse(*text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);
    // A known key smuggled in among the others does not override or duplicate the real one.
    p->other_keys.emplace_back("ram_mb", "1");
    auto twice = vm_profile::parse(vm_profile::serialize(*p).value());
    ASSERT_TRUE(twice) << "a key given twice would reject the file";
    EXPECT_EQ(twice->ram_mb, p->ram_mb);
}

TEST(ProfileFormat, OptionalKeysTakeTheirDefaults) {
    // The base text has none of the keys checked below, so these values are what a profile gets
    // when its file is silent.
    auto p = vm_profile::parse(minimal());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->notes, "");
    EXPECT_EQ(p->cpu_model, "qemu64");
    EXPECT_TRUE(p->extra_udp_hostfwds.empty() && p->extra_tcp_hostfwds.empty() && p->local_tcp_hostfwds.empty());
    EXPECT_FALSE(p->iso_path);
    EXPECT_FALSE(p->auto_start);
    EXPECT_FALSE(p->gpu_accel);
}

TEST(ProfileStore, ListSkipsJunkAndSortsInNaturalOrder) {
    TempHome home;
    auto dir = home.home() / "Vandry" / "profiles";
    // The name goes into the JSON without escaping, so it must not contain quotes or backslashes.
    auto named = [](const std::string& name) {
        return R"({"name":")" + name + R"(","qcow2_path":"/x","ram_mb":1,"cpus":1,"spice_port":5930,"ssh_host_port":2222})";
    };
    write_text(dir / "zeta.json", named("zeta"));
    write_text(dir / "Alpha.json", named("Alpha"));
    write_text(dir / "other-stem.json", named("beta"));   // listed under its content's name
    write_text(dir / "upper.JSON", named("upper"));       // wrong extension case
    write_text(dir / "noext", named("noext"));
    write_text(dir / "broken.json", "{\"name\": \"broken\",");
    // Well-formed JSON with a port out of range: it is left out of the list just like the file
    // that is cut short.
    write_text(dir / "port.json", R"({"name":"port","qcow2_path":"/x","ram_mb":1,"cpus":1,"spice_port":70000,"ssh_host_port":1})");
    std::filesystem::create_directories(dir / "folder.json");
    // Its last extension is .tmp, so the .json inside the name must not make it count as a
    // profile.
    write_text(dir / ".hidden.json.tmp", named("tmp"));
    // Written out of order, so that the sorted result cannot come from the order of creation.
    for (const char* n : {"m10", "m2", "m1", "m100", "m0"}) write_text(dir / (std::string(n) + ".json"), named(n));
    std::vector<std::string> names;
    for (auto& p : vm_profile::list()) names.push_back(p.name);
    // Runs of digits compare as numbers, which puts m2 before m10 and m10 before m100. Capital A
    // comes first here.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "m0", "m1", "m2", "m10", "m100", "zeta"}));
}

TEST(ProfileStore, NaturalOrderTable) {
    // Each name comes strictly before the next one, and never after it.
    // Leading zeros only break ties, by bytes.
    const std::vector<std::string> ordered = {"",    "0",    "01",   "1",    "2",     "10",     "a",  "a1", "a2",
                                              "a02b", "a2b", "a010", "a10", "a10-1", "a10-9", "a10-10", "ab", "b"};
    // Every pair is tried in both directions and each name against itself. A sort needs a strict
    // order: a comparison that held both ways, or for equal names, would make std::sort undefined.
    for (std::size_t i = 0; i < ordered.size(); ++i)
        for (std::size_t j = 0; j < ordered.size(); ++j)
            EXPECT_EQ(common::natural_less(ordered[i], ordered[j]), i < j) << ordered[i] << " / " << ordered[j];
}

// The files that are not profiles are listed by file name with the reason; folders and other
// extensions are not profile files at all.
TEST(ProfileStore, BrokenFilesAreListedWithTheirReason) {
    TempHome home;
    auto dir = home.home() / "Vandry" / "profiles";
    ASSERT_TRUE(vm_profile::save(sample()).ok());
    write_text(dir / "cut.json", "{\"name\": \"cut\",");
    write_text(dir / "port.json", R"({"name":"port","qcow2_path":"/x","ram_mb":1,"cpus":1,"spice_port":70000,"ssh_host_port":1})");
    write_text(dir / "notes.txt", "{");
    std::filesystem::create_directories(dir / "folder.json");
    auto all = vm_profile::list_all();
    // The counts are asserted first because the lines after them index into the vectors.
    ASSERT_EQ(all.profiles.size(), 1u);
    EXPECT_EQ(all.profiles[0].name, "web");
    ASSERT_EQ(all.broken.size(), 2u);
    EXPECT_EQ(all.broken[0].file, "cut.json");
    // The file's text is 15 characters long, so the error is placed at column 16, just past its
    // end.
    EXPECT_EQ(all.broken[0].reason.rfind("not valid JSON at line 1, column 16: ", 0), 0u) << all.broken[0].reason;
    EXPECT_EQ(all.broken[1], (vm_profile::BrokenProfile{"port.json", "\"spice_port\" is not a whole number from 0 to 65535"}));
    // list() must agree with the readable half of list_all(), so the two cannot drift apart.
    EXPECT_EQ(vm_profile::list(), all.profiles);
}

TEST(ProfileStore, ListSeesChangesOnDiskAtTheNextCall) {
    TempHome home;
    auto p = sample();
    ASSERT_TRUE(vm_profile::save(p).ok());
    ASSERT_EQ(vm_profile::list().at(0).ram_mb, 2048u);
    // 1024 has as many digits as 2048, so the file keeps its exact length, and the rewrite may
    // fall within one tick of the file's timestamp. A list remembered by size and time alone could
    // then return the old value.
    p.ram_mb = 1024;  // same file size class, rewritten at once
    ASSERT_TRUE(vm_profile::save(p).ok());
    EXPECT_EQ(vm_profile::list().at(0).ram_mb, 1024u);
    std::filesystem::remove(vm_profile::profile_path("web"));
    EXPECT_TRUE(vm_profile::list().empty());
}

TEST(ProfileStore, NoProfilesFolderListsNothing) {
    TempHome home;
    // A missing folder is the normal state before the first save and gives an empty list, not an
    // error.
    EXPECT_TRUE(vm_profile::list().empty());
    EXPECT_FALSE(vm_profile::load("web"));
}

TEST(ProfileStore, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
    TempHome home;
    ASSERT_TRUE(vm_profile::save(sample()).ok());
    // The second save replaces an existing file where the first created one, and both must leave
    // the folder with the profile alone.
    ASSERT_TRUE(vm_profile::save(sample()).ok());
    std::vector<std::string> entries;
    for (auto& e : std::filesystem::directory_iterator(home.home() / "Vandry" / "profiles"))
        entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"web.json"});
}

TEST(ProfileStore, IsValidName) {
    TempHome home;
    ASSERT_TRUE(vm_profile::save(sample()).ok());
    // A file that is present but cannot be read as a profile.
    write_text(vm_profile::profile_path("unparsable"), "{");
    // "web" is refused because a readable profile already has that name, while "unparsable" is
    // still free: a broken file does not reserve its name.
    const std::pair<std::string, bool> cases[] = {
        {"", false},        {"my vm", false}, {"caf\xc3\xa9", true}, {"a/b", false}, {"..", false},
        {"good-Name_9", true}, {"web", false},  {"unparsable", true},
    };
    for (auto& [name, valid] : cases) EXPECT_EQ(vm_profile::is_valid_name(name), valid) << name;
}

// Letters of any script, in well-formed UTF-8; never symbols, spaces, separators or broken bytes.
TEST(ProfileStore, NameCharactersAreLettersOfAnyScript) {
    // Combining marks must pass along with letters: Hindi vowel signs are marks, and the last name
    // spells its accent as a separate character after the e.
    for (std::string good : {"café", "Zoë-2", "ëlan_vital", "Ωmega", "данные", "שלום", "日本語", "한국어", "नमस्ते",
                             "cafe\xCC\x81" /* e + combining acute */})
        EXPECT_TRUE(vm_profile::name_characters_ok(good)) << good;
    // The multiplication sign × sits in the middle of the accented Latin letters, between Ö and Ø,
    // so a plain range check would let it through.
    for (std::string bad : {"", "a b", "a.b", "a/b", "a\\b", "a:b", "rocket🚀", "a×b", "a·b", "a\u00A0b", "a\u2014b",
                            "\xC3", "\xC0\xAF" /* overlong "/" */, "\xED\xA0\x80" /* a surrogate */, "a\tb", "x,y"})
        EXPECT_FALSE(vm_profile::name_characters_ok(bad)) << bad;
    // The second argument gives the punctuation allowed besides letters and digits; with the
    // default set, "a.b" was refused above.
    EXPECT_TRUE(vm_profile::name_characters_ok("v1.2", "-_."));
    // Every file the program makes of such a name holds it as written.
    TempHome home;
    auto p = sample();
    p.name = "café";
    ASSERT_TRUE(vm_profile::save(p).ok());
    EXPECT_EQ(vm_profile::load("café")->name, "café");
    // The u8 literal makes the expected path from UTF-8 explicitly, so the comparison covers the
    // encoding of the file name too.
    EXPECT_EQ(vm_profile::profile_path("café").filename(), std::filesystem::path(u8"café.json"));
    EXPECT_FALSE(vm_profile::name_problem("café"));
}

TEST(Locations, MachinesFolderFollowsTheHome) {
    TempHome home;
    EXPECT_EQ(vm_profile::vm_dir(), home.home() / "Vandry");
    // The folder is looked for again on every call, so creating directories between the checks
    // changes the answer. An empty Hemlark is not enough; its profiles subfolder is what switches
    // vm_dir() over, and profile paths follow.
    std::filesystem::create_directories(home.home() / "Hemlark");
    EXPECT_EQ(vm_profile::vm_dir(), home.home() / "Vandry") << "Hemlark needs a profiles folder";
    std::filesystem::create_directories(home.home() / "Hemlark" / "profiles");
    EXPECT_EQ(vm_profile::vm_dir(), home.home() / "Hemlark");
    EXPECT_EQ(vm_profile::profile_path("a"), home.home() / "Hemlark" / "profiles" / "a.json");
}

TEST(Locations, RuntimeFolderPrefersXdgRuntimeDir) {
    TempHome home;
    EXPECT_EQ(vm_profile::qmp_runtime_dir(), home.runtime_dir() / "vandry" / "qmp");
    // Passing nullopt removes the variable rather than emptying it, which brings in the fallback
    // under the home's .cache.
    testing_support::EnvGuard no_xdg("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(vm_profile::qmp_runtime_dir(), home.home() / ".cache" / "vandry" / "qmp");
    EXPECT_EQ(vm_profile::qemu_stderr_log_path("a"), home.home() / ".cache" / "vandry" / "qmp" / "a.stderr.log");
}

TEST(Locations, SocketPathLimitIsOneHundredBytes) {
    testing_support::TempDir dir;
    // The temporary folder's path becomes part of the socket path, so its length has to be
    // measured and not assumed.
    testing_support::EnvGuard xdg("XDG_RUNTIME_DIR", dir.path().string());
    std::string base = (dir.path() / "vandry" / "qmp").string() + "/";
    // What the limit leaves for the name: with a base of 30 bytes, for example, 100 - 30 - 4 gives
    // 66.
    std::size_t room = 100 - base.size() - std::string(".qmp").size();
    ASSERT_GT(room, 1u);
    std::string fits(room, 'a');
    auto ok = vm_profile::qmp_socket_path(fits);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->string().size(), 100u);
    // One byte more makes 101, so together with the check above this pins the limit as inclusive.
    auto too_long = vm_profile::qmp_socket_path(fits + "b");
    ASSERT_FALSE(too_long.ok());
    std::string path = base + fits + "b.qmp";
    EXPECT_EQ(too_long.error(), "QMP socket path is 101 characters, over the 100-character AF_UNIX limit (" + path +
                                    "); use a shorter VM name");
}

}  // namespace

namespace {

// Every limit a name can pass, each with the text that says which; nothing is looked at on disk.
TEST(ProfileStore, NameProblemSaysWhichLimitAndWhy) {
    testing_support::TempDir dir;
    testing_support::EnvGuard home("HOME", dir.path().string());
    // Home and runtime folder share one short temporary path, so the name alone decides which
    // limit is passed.
    testing_support::EnvGuard xdg("XDG_RUNTIME_DIR", dir.path().string());
    const std::string runtime = (dir.path() / "vandry" / "qmp").string() + "/";
    const std::size_t room = vm_profile::MAX_SOCKET_PATH - runtime.size() - std::string(".qmp").size();
    // The second name is one byte over the socket limit. The third makes a file name of 260 + 5 =
    // 265 characters and breaks the socket limit as well, so it also shows that the file name is
    // reported first.
    const std::string fits(room, 'a'), over(room + 1, 'a'), huge(260, 'h');
    EXPECT_FALSE(vm_profile::name_problem("web"));
    EXPECT_FALSE(vm_profile::name_problem(fits)) << "a socket path of exactly the limit works";
    EXPECT_EQ(vm_profile::name_problem(over),
              "The name is too long: its monitor socket path would be 101 characters, over the 100-character limit of "
              "a socket address (" + runtime + over + ".qmp).");
    EXPECT_EQ(vm_profile::name_problem(huge),
              "The name is too long: its profile's file name would be 265 characters, over the 255-character limit of "
              "a file name (" + huge + ".json).");
    // The password file's name is the longest: 24 characters more than the name.
    const std::string secret(232, 'p');
    EXPECT_EQ(vm_profile::name_problem(secret),
              "The name is too long: its password file's name would be 256 characters, over the 255-character limit "
              "of a file name (vandry-spice-secret-" + secret + ".txt).");
    // Now the home folder is what is too long, so even a short name fails. The folder is never
    // created, as the check works on the length of the path alone.
    const std::string deep = "/" + std::string(platform::MAX_PATH_LENGTH, 'd');
    testing_support::EnvGuard deep_home("HOME", deep);
    auto in_deep = vm_profile::name_problem("web");
    ASSERT_TRUE(in_deep);
    // Only the opening words are compared, which are enough to tell this limit from the others.
    EXPECT_EQ(in_deep->rfind("The name is too long: its profile's path would be ", 0), 0u) << *in_deep;
}

}  // namespace
