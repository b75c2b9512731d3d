// The learner reader, the JSON export and the JUnit file: the input written
// as ../README.txt of a temporary working directory, read into a suite,
// exported both ways; the JSON file is then parsed as strict JSON and each
// learner value compared with the raw bytes the reader took it from, decoded
// as the export promises: valid UTF-8 unchanged, and one U+FFFD for each
// byte that is not part of a well-formed sequence. The JUnit file must be
// well-formed XML whose properties read back as the same text, with U+FFFD
// also for each character that XML 1.0 forbids.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <expat.h>
#include <nlohmann/json.hpp>

#include "export_fixture.h"
#include "fuzz_support.h"
#include "results/junit.h"
#include "results/version.h"
#include "test_suite.h"

namespace {

using Json = nlohmann::ordered_json;
using Text = std::optional<std::string>;

const char* const LEARNER_FILE = "../README.txt";
const char* const RESULTS_FILE = "results.json";
const char* const JUNIT_FILE = "junit.xml";

// ---- What the reader promises to take from the file ----

struct Learner {
    Text email;
    Text first_name;
    Text last_name;
    Text environment;
};

std::string_view withoutBreak(std::string_view line) {
    return line.substr(0, line.find_first_of("\r\n"));
}

Learner expectedLearner(std::string_view raw) {
    // Lines end after a line feed; a line's text ends at a NUL byte in it,
    // and the rest of that line, its line feed too, is dropped; a text keeps
    // at most its first TEST_SUITE_LEARNER_LINE_MAX bytes, then its line feed.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < raw.size()) {
        size_t lineFeed = raw.find('\n', start);
        bool hasFeed = lineFeed != std::string_view::npos;
        size_t end = hasFeed ? lineFeed : raw.size();
        std::string_view body = raw.substr(start, end - start);
        size_t zero = body.find('\0');
        bool nul = zero != std::string_view::npos;
        std::string line(
            body.substr(0, std::min(nul ? zero : body.size(), TEST_SUITE_LEARNER_LINE_MAX)));
        if (hasFeed && !nul) {
            line.push_back('\n');
        }
        lines.push_back(std::move(line));
        start = hasFeed ? end + 1 : end;
    }

    Learner learner;
    if (!lines.empty()) {
        learner.email = std::string(withoutBreak(lines[0]));
    }
    if (lines.size() >= 2) {
        std::string_view name = lines[1];
        size_t comma = name.find(',');
        if (comma == std::string_view::npos) {
            learner.first_name = std::string(name);
        } else {
            learner.last_name = std::string(name.substr(0, comma));
            std::string_view rest = name.substr(comma + 1);
            rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
            learner.first_name = std::string(withoutBreak(rest));
        }
    }
    if (lines.size() >= 3) {
        std::string environment;
        for (size_t i = 2; i < lines.size(); i++) {
            environment += lines[i];
        }
        learner.environment = environment;
    }
    return learner;
}

// ---- What the export promises to make of the bytes ----

// Length of the well-formed UTF-8 sequence at the front of `text`, or 0,
// after the table of well-formed byte sequences in the Unicode standard.
size_t wellFormedLength(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    auto in = [&](size_t i, unsigned low, unsigned high) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    unsigned lead = byte(0);
    if (lead <= 0x7F) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return in(1, 0x80, 0xBF) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        unsigned high = lead == 0xED ? 0x9F : 0xBF;
        return in(1, low, high) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        return in(1, low, high) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

std::string expectedText(std::string_view raw) {
    std::string text;
    while (!raw.empty()) {
        size_t length = wellFormedLength(raw);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            length = 1;
        } else {
            text += raw.substr(0, length);
        }
        raw.remove_prefix(length);
    }
    return text;
}

void checkValue(const Json& learner, const char* key, const Text& raw) {
    FUZZ_CHECK(learner.contains(key));
    const Json& value = learner[key];
    if (!raw.has_value()) {
        FUZZ_CHECK(value.is_null());
        return;
    }
    FUZZ_CHECK(value.is_string());
    const std::string& decoded = value.get_ref<const std::string&>();
    FUZZ_CHECK(decoded == expectedText(*raw));
}

// What an XML parser reads back of the same text: characters that XML 1.0
// forbids (control characters but tab, line feed and carriage return;
// U+FFFE and U+FFFF) are U+FFFD as well.
std::string expectedXmlText(std::string_view raw) {
    std::string text = expectedText(raw);
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        bool control = byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
        bool nonCharacter =
            text.compare(i, 3, "\xEF\xBF\xBE") == 0 || text.compare(i, 3, "\xEF\xBF\xBF") == 0;
        if (control || nonCharacter) {
            out += "\xEF\xBF\xBD";
            i += nonCharacter ? 2 : 0;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The properties of a JUnit document, in order, as (name, value); nullopt
// when the document is not well-formed XML.
using Properties = std::vector<std::pair<std::string, std::string>>;

std::optional<Properties> junitProperties(const std::string& document) {
    Properties properties;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    FUZZ_CHECK(parser != NULL);
    XML_SetUserData(parser, &properties);
    XML_SetStartElementHandler(
        parser, [](void* data, const XML_Char* element, const XML_Char** attributes) {
            if (std::string_view(element) != "property") {
                return;
            }
            std::pair<std::string, std::string> property;
            for (size_t i = 0; attributes[i] != NULL; i += 2) {
                std::string_view key = attributes[i];
                (key == "name" ? property.first : property.second) = attributes[i + 1];
            }
            static_cast<Properties*>(data)->push_back(property);
        });
    bool wellFormed =
        XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!wellFormed) {
        return std::nullopt;
    }
    return properties;
}

// Each `testsuite` (one per section) carries the learner's properties.
void checkJunit(const std::string& document, const Learner& expected, int sections) {
    // ASCII alone, whatever the learner wrote, and no DEL, which no viewer
    // shows: every other character is a character reference.
    FUZZ_CHECK(std::all_of(document.begin(), document.end(),
                           [](char byte) { return static_cast<unsigned char>(byte) < 0x7F; }));
    std::optional<Properties> properties = junitProperties(document);
    FUZZ_CHECK(properties.has_value());
    Properties wanted;
    const std::pair<const char*, const Text*> members[] = {
        {"email", &expected.email},
        {"last_name", &expected.last_name},
        {"first_name", &expected.first_name},
    };
    for (int section = 0; section < sections; section++) {
        for (const auto& [name, value] : members) {
            if (value->has_value()) {
                wanted.emplace_back(name, expectedXmlText(**value));
            }
        }
        // After the learner's, so that a merged file's readers find them first.
        wanted.emplace_back("pr1_runner_version", kResultsVersion);
    }
    FUZZ_CHECK(*properties == wanted);
}

// ---- The suite around the learner ----

// Key count of the results part of the document around the learner: the
// export fixture's one section with four tests and its empty section.
const int RESULT_KEYS = 5 + 7 + 4 * 3 + 7;
const int EXPORT_FIXTURE_SECTIONS = 2;

// The working directory of each run, and the one to return to after it:
// libFuzzer reads its corpus and writes its findings relative to the latter.
std::string workDir;
int homeDir = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    workDir = fuzz_makeTempDir() + "/work";
    homeDir = open(".", O_RDONLY | O_DIRECTORY);
    if (mkdir(workDir.c_str(), 0700) != 0 || homeDir < 0) {
        perror("fuzz: cannot set up the working directory");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(chdir(workDir.c_str()) == 0);
    fuzz_writeFile(LEARNER_FILE, raw);

    tTestSuite suite;
    testSuite_init(&suite);
    FUZZ_CHECK(testSuite_load_learner(&suite, LEARNER_FILE));
    FUZZ_CHECK(suite.learner.file_exists);
    FUZZ_CHECK(suite.learner.username == NULL);
    addExportFixture(&suite);
    FUZZ_CHECK(testSuite_export(&suite, RESULTS_FILE));
    FUZZ_CHECK(junit_write(&suite, JUNIT_FILE, tRunTimes{0, 0}));
    testSuite_free(&suite);

    // Strict JSON on one line: nlohmann's parser refuses bad UTF-8, raw
    // control bytes and every extension; it keeps duplicate keys quietly, so
    // the keys are counted as they are parsed to see a forged one.
    std::string text = fuzz_readFile(RESULTS_FILE);
    std::string junit = fuzz_readFile(JUNIT_FILE);
    FUZZ_CHECK(fchdir(homeDir) == 0);
    FUZZ_CHECK(text.find('\n') == std::string::npos);
    int keys = 0;
    Json::parser_callback_t countKeys = [&keys](int, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::key) {
            keys++;
        }
        return true;
    };
    Json document = Json::parse(text, countKeys, false);
    FUZZ_CHECK(!document.is_discarded());
    FUZZ_CHECK(keys == 2 + 5 + RESULT_KEYS);
    FUZZ_CHECK(document.is_object() && document.size() == 2);
    FUZZ_CHECK(document.begin().key() == "learner");

    const Json& learner = document["learner"];
    FUZZ_CHECK(learner.is_object() && learner.size() == 5);
    const char* const order[] = {"first_name", "last_name", "email", "username", "environment"};
    size_t position = 0;
    for (const auto& item : learner.items()) {
        FUZZ_CHECK(item.key() == order[position]);
        position++;
    }
    Learner expected = expectedLearner(raw);
    checkValue(learner, "first_name", expected.first_name);
    checkValue(learner, "last_name", expected.last_name);
    checkValue(learner, "email", expected.email);
    checkValue(learner, "username", std::nullopt);
    checkValue(learner, "environment", expected.environment);
    checkJunit(junit, expected, EXPORT_FIXTURE_SECTIONS);

    const Json& results = document["results"];
    FUZZ_CHECK(results.is_object() && results["total"] == 4 && results["passed"] == 1);
    FUZZ_CHECK(results["sections"].size() == 2);
    return 0;
}
