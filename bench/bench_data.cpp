/*
 * Generates the benchmarks' inputs from constant seeds, in memory or as files. LineMaker supplies
 * the records for whole texts and wide lines; the long field and the learner file draw from
 * generators of their own. Files are written on first request, remembered by size in static maps
 * and placed in one temporary directory, which is created when the first path is asked for.
 * Removing that directory leaves the maps filled, so it belongs after the last use of any file. A
 * failed write or size query ends the process.
 */
#include "bench_data.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <system_error>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Line generation
// ---------------------------------------------------------------------------

const char* const FIRST_NAMES[] = {"John",  "Jane", "Maria", "Jordi", "Ana",   "Pau",
                                   "Laura", "Marc", "Nuria", "Oriol", "Carla", "Xavier"};
const char* const LAST_NAMES[] = {"Smith", "Doe",    "Garcia", "Puig", "Martinez", "Soler",
                                  "Vidal", "Ferrer", "Lopez",  "Roca", "Serra",    "Costa"};
const char* const STREETS[] = {"My street",         "Her street",        "Carrer de Mallorca",
                               "Avinguda Diagonal", "Passeig de Gracia", "Rambla Nova",
                               "Carrer Major",      "Placa del Sol"};
// Indexed by the number modulo 23, one letter per remainder: 10000000 % 23 is 14, which gives 'Z'.
const char DOCUMENT_LETTERS[] = "TRWAGMYFPDXBNJZSQVHLCKE";

// Taking the array by reference lets N follow the table, so a word can be added without touching a
// count. The distribution includes both ends, hence N - 1.
template <std::size_t N>
const char* pick(std::mt19937& rng, const char* const (&words)[N]) {
    return words[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

int between(std::mt19937& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

std::string lowered(const char* word) {
    std::string result(word);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

// A stream of varied data lines. Geolocations mostly refer to persons met
// earlier, as a real export would.
class LineMaker {
public:
    // The seed fixes the whole sequence, so two makers with the same seed append the same lines in
    // the same order.
    explicit LineMaker(unsigned seed) : rng_(seed) {}

    // Appends one line, without its line feed.
    void append(std::string& out) {
        char buffer[256];
        int length = 0;
        // The empty test comes first, so the first line is a PERSON and a geolocation has a
        // document to refer to. After that one draw in four makes a new person.
        if (documents_.empty() || between(rng_, 0, 3) == 0) {
            const int number = between(rng_, 10000000, 99999999);
            std::string document = std::to_string(number);
            document += DOCUMENT_LETTERS[number % 23];
            documents_.push_back(document);
            const char* first = pick(rng_, FIRST_NAMES);
            const char* last = pick(rng_, LAST_NAMES);
            // The longest combination of words stays near 100 characters, so the buffer holds the
            // line and length is what was really written; longer words or new fields must keep it
            // below 256. The lowered temporaries live until the call returns. The compiler chooses
            // the order of the draws among the arguments, so equal bytes are assured between runs
            // of one build, not between compilers. Days stop at 28 to be valid in every month.
            length = std::snprintf(
                buffer, sizeof buffer,
                "PERSON;%s;%s;%s;%s.%s@example.com;%s, %d;%05d;%02d/%02d/%04d", document.c_str(),
                first, last, lowered(first).c_str(), lowered(last).c_str(), pick(rng_, STREETS),
                between(rng_, 1, 250), between(rng_, 8001, 8999), between(rng_, 1, 28),
                between(rng_, 1, 12), between(rng_, 1940, 2005));
        } else {
            const std::string& document = documents_[std::uniform_int_distribution<std::size_t>(
                0, documents_.size() - 1)(rng_)];
            // Coordinates move in steps of 0.0001, the precision printed: latitude from 41.3 to
            // 41.5, longitude from 2.1 to 2.2.
            length = std::snprintf(
                buffer, sizeof buffer, "GEOLOCATION;%s;%02d/%02d/%04d;%02d:%02d;%.4f;%.4f",
                document.c_str(), between(rng_, 1, 28), between(rng_, 1, 12),
                between(rng_, 2019, 2023), between(rng_, 0, 23), between(rng_, 0, 59),
                41.3 + between(rng_, 0, 2000) / 10000.0, 2.1 + between(rng_, 0, 1000) / 10000.0);
        }
        out.append(buffer, static_cast<std::size_t>(length));
        // A bounded pool keeps memory flat for a million lines while still
        // giving each person several readings.
        if (documents_.size() > 4096) {
            // Drops the oldest half: at 4097 documents 2048 go and 2049 stay, so the pool is not
            // empty afterwards and later geolocations refer to recent persons.
            documents_.erase(documents_.begin(), documents_.begin() + 2048);
        }
    }

private:
    std::mt19937 rng_;
    std::vector<std::string> documents_;
};

// ---------------------------------------------------------------------------
// Temporary directory
// ---------------------------------------------------------------------------

std::filesystem::path& tempDir() {
    // An empty path means that no directory exists yet; creation and removal both rely on this one
    // object.
    static std::filesystem::path dir;
    return dir;
}

const std::filesystem::path& ensureTempDir() {
    std::filesystem::path& dir = tempDir();
    if (dir.empty()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pr1_bench.XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string, and pattern then holds
        // the real name. dir is set only after success.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("error: cannot create the benchmarks' temporary directory");
            std::exit(1);
        }
        dir = pattern;
    }
    return dir;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing before the test matters: buffered bytes may reach the disk only now, and a full disk
    // would otherwise go unnoticed.
    out.close();
    if (!out) {
        std::fprintf(stderr, "error: cannot write '%s'\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

std::string benchData_text(std::size_t lines) {
    // With a constant seed a shorter text is a prefix of a longer one, so sizes differ in length
    // and not in kind of content.
    LineMaker maker(20211);
    std::string text;
    text.reserve(lines * 64);
    for (std::size_t i = 0; i < lines; ++i) {
        maker.append(text);
        text += '\n';
    }
    return text;
}

std::string benchData_wideLine(std::size_t bytes) {
    LineMaker maker(1980);
    std::string line;
    // The loop stops at the first record that reaches `bytes`, so the line overshoots by about 100
    // bytes at most and the spare 128 avoid a reallocation.
    line.reserve(bytes + 128);
    maker.append(line);
    while (line.size() < bytes) {
        line += ';';
        maker.append(line);
    }
    return line;
}

std::string benchData_longFieldLine(std::size_t bytes) {
    std::string line = "NOTE;";
    std::mt19937 rng(1512);
    // Words of letters and blanks: no semicolon and no line feed, which
    // would end the field.
    while (line.size() < bytes) {
        // About one character in seven is a blank. Both branches are of type int, hence the cast.
        line += static_cast<char>(between(rng, 0, 6) == 0 ? ' ' : 'a' + between(rng, 0, 25));
    }
    return line;
}

const char* benchData_personLine() {
    return "PERSON;87654321K;John;Smith;john.smith@example.com;My street, 25;08001;30/12/1980";
}

const char* benchData_geolocationLine() {
    return "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698";
}

const std::string& benchData_dataFile(std::size_t lines) {
    // References into a std::map survive later insertions, so a path handed out stays valid when
    // other sizes are added.
    static std::map<std::size_t, std::string> files;
    auto found = files.find(lines);
    if (found == files.end()) {
        std::string path = benchData_path("data_" + std::to_string(lines) + ".csv");
        writeFile(path, benchData_text(lines));
        found = files.emplace(lines, path).first;
    }
    return found->second;
}

const std::string& benchData_learnerFile(std::size_t environmentBytes) {
    static std::map<std::size_t, std::string> files;
    auto found = files.find(environmentBytes);
    if (found != files.end()) {
        return found->second;
    }
    static const char* const PHRASES[] = {"Debian GNU/Linux 12 in a virtual machine",
                                          "g++ 12.2 with CMake 3.25 and Ninja",
                                          "editor: a terminal and vim",
                                          "laptop with 16 GB of memory",
                                          "tests run from the build folder",
                                          "git for version control, one branch per exercise",
                                          "sometimes Windows 10 with WSL2",
                                          "valgrind to look for leaks",
                                          "gdb when a test crashes"};
    std::mt19937 rng(2022);
    std::string content = "john.smith@example.com\nSmith, John\n";
    // The e-mail and name lines do not count towards environmentBytes, so their size is kept apart
    // for the check below.
    const std::size_t header = content.size();
    content.reserve(header + environmentBytes);
    std::size_t left = environmentBytes;
    while (left > 0) {
        std::size_t length = static_cast<std::size_t>(between(rng, 20, 120));
        // length includes the line feed. Unless this line takes everything, at least 20 bytes
        // remain for the next, so no tiny remainder is left over. With 100 bytes left and a draw
        // of 85, 100 < 105 and the line takes all 100; the last line can thus reach 139.
        if (left < length + 20) {
            length = left;  // the last line takes what remains, so the size is exact
        }
        std::string line;
        // Phrases are added until the text has at least length - 1 characters, so the resize below
        // only cuts, possibly in mid-phrase, and does not pad with null characters.
        while (line.size() + 1 < length) {
            if (!line.empty()) {
                line += ", ";
            }
            line += PHRASES[between(rng, 0, static_cast<int>(std::size(PHRASES)) - 1)];
        }
        line.resize(length - 1);
        line += '\n';
        content += line;
        left -= length;
    }
    if (content.size() - header != environmentBytes) {
        std::fprintf(stderr, "error: learner environment of %zu bytes instead of %zu\n",
                     content.size() - header, environmentBytes);
        std::exit(1);
    }
    std::string path = benchData_path("learner_" + std::to_string(environmentBytes) + ".txt");
    writeFile(path, content);
    return files.emplace(environmentBytes, path).first->second;
}

std::string benchData_path(const std::string& name) {
    return (ensureTempDir() / name).string();
}

std::size_t benchData_fileSize(const std::string& path) {
    std::error_code error;
    // The overload with an error code reports a missing file through error instead of throwing.
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        std::fprintf(stderr, "error: cannot read '%s': %s\n", path.c_str(),
                     error.message().c_str());
        std::exit(1);
    }
    return static_cast<std::size_t>(size);
}

void benchData_removeTempDir() {
    std::filesystem::path& dir = tempDir();
    if (!dir.empty()) {
        std::error_code error;
        std::filesystem::remove_all(dir, error);
        if (error) {
            std::fprintf(stderr, "warning: cannot remove '%s': %s\n", dir.c_str(),
                         error.message().c_str());
        }
        // Clearing the path makes a second call do nothing, and a later benchData_path would
        // create a fresh directory. It happens even when removal failed, which only warns.
        dir.clear();
    }
}
