// The loader: the input written to a temporary file and loaded, with the reset
// flag off, into a complete store from the test tree, so that each line the
// loader reads reaches a working store rather than placeholders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api.h"
#include "complete_store.h"
#include "fuzz_support.h"

namespace {

std::string dataFile;

// Lines as the loader reads them: each ends after a line feed, and a last one
// without a line feed counts too. A carriage return shortens a line but ends
// none.
size_t countLines(std::string_view text) {
    size_t lines = 0;
    for (char byte : text) {
        if (byte == '\n') {
            lines++;
        }
    }
    if (!text.empty() && text.back() != '\n') {
        lines++;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dataFile = fuzz_makeTempDir() + "/data.csv";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz_writeFile(dataFile, input);

    tApiData store;
    FUZZ_CHECK(api_initData(&store) == E_SUCCESS);
    tApiError error = api_loadData(&store, dataFile.c_str(), false);
    FUZZ_CHECK(error == E_SUCCESS || error == E_INVALID_ENTRY_TYPE ||
               error == E_INVALID_ENTRY_FORMAT || error == E_DUPLICATED_ENTRY);

    // The store keeps one entry per accepted line: when the load succeeded,
    // every line was accepted, so none was lost or split.
    size_t stored = static_cast<size_t>(completeStore_numPersons(&store)) +
                    static_cast<size_t>(completeStore_numGeolocations(&store));
    size_t lines = countLines(input);
    FUZZ_CHECK(stored <= lines);
    if (error == E_SUCCESS) {
        FUZZ_CHECK(stored == lines);
    }

    FUZZ_CHECK(api_freeData(&store) == E_SUCCESS);
    completeStore_reset();
    return 0;
}
