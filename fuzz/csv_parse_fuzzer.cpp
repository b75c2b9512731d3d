// The text parser: a whole text parsed without a type and with one, dumped to
// the discarded standard output, released. The text ends at the first NUL
// byte of the input, as a C string would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv.h"
#include "csv_check.h"
#include "fuzz_support.h"

namespace {

// The lines the parser promises: each line feed ends one until an empty line,
// whose remainder, line feeds and all, is one last line; a final line feed
// adds none.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t position = 0;
    for (;;) {
        size_t lineFeed = text.find('\n', position);
        if (lineFeed == std::string_view::npos || lineFeed == position) {
            break;
        }
        lines.push_back(text.substr(position, lineFeed - position));
        position = lineFeed + 1;
    }
    if (position < text.size()) {
        lines.push_back(text.substr(position));
    }
    return lines;
}

void parseCheckRelease(const std::string& text, const char* type) {
    std::vector<std::string_view> lines = linesOf(text);

    tCSVData data;
    csv_init(&data);
    csv_parse(&data, text.c_str(), type);
    FUZZ_CHECK(csv_isValid(data));
    FUZZ_CHECK(csv_numEntries(data) == static_cast<int>(lines.size()));
    FUZZ_CHECK((data.count == 0) == (data.entries == NULL));
    for (int i = 0; i < csv_numEntries(data); i++) {
        csvCheck_entry(csv_getEntry(data, i), lines[static_cast<size_t>(i)], type);
    }

    csv_print(data);
    csv_free(&data);
    FUZZ_CHECK(data.count == 0 && data.entries == NULL && !data.isValid);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_discardStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string text(input.substr(0, input.find('\0')));

    parseCheckRelease(text, NULL);
    parseCheckRelease(text, "PERSON");
    return 0;
}
