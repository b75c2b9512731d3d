/*
 * Splits semicolon-separated text with plain standard library code, to be timed against the
 * library. The text and file entry points wrap their input in a stream and share one line loop,
 * where a flag picks the splitter; the by-line loader runs the same loop but keeps only a count.
 */
#include "baseline.h"

#include <fstream>
#include <istream>
#include <sstream>

namespace {

tBaselineTable splitStream(std::istream& in, bool splitWithFind) {
    tBaselineTable table;
    std::string line;
    while (std::getline(in, line)) {
        table.push_back(splitWithFind ? baseline_splitFind(line) : baseline_splitGetline(line));
    }
    return table;
}

}  // namespace

std::vector<std::string> baseline_splitGetline(const std::string& line) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    std::string part;
    // A trailing ';' yields no last empty part here: "a;b;" gives 2 parts, while
    // baseline_splitFind gives 3. An empty line gives none against its one.
    while (std::getline(in, part, ';')) {
        parts.push_back(part);
    }
    return parts;
}

std::vector<std::string> baseline_splitFind(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(';', start);
        if (end == std::string::npos) {
            // After a final ';' start equals line.size(), which this constructor accepts and turns
            // into an empty part.
            parts.emplace_back(line, start);
            return parts;
        }
        parts.emplace_back(line, start, end - start);
        start = end + 1;
    }
}

tBaselineTable baseline_parseText(const std::string& text, bool splitWithFind) {
    std::istringstream in(text);
    return splitStream(in, splitWithFind);
}

tBaselineTable baseline_loadFile(const std::string& path, bool splitWithFind) {
    std::ifstream in(path);
    return splitStream(in, splitWithFind);
}

std::size_t baseline_loadFileByLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::size_t parts = 0;
    while (std::getline(in, line)) {
        parts += baseline_splitFind(line).size();
    }
    return parts;
}

std::string baseline_readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string content;
    if (!in) {
        return content;
    }
    // The stream was opened at its end, so tellg is the file's size.
    content.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}
