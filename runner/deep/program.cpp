/*
 * Turns a sequence of calls into the source of a C++ program, line by line. `deep_program` replays
 * the calls through the store model twice: `needsOf` first finds which records and check functions
 * the program will use, then a fresh model gives the answer each call must get, which `addCall`
 * writes into a checked call. Both passes have to see the same calls in the same order, or main
 * could use a function that was left out. Record lines and documents reach the source through
 * `literal`, so that unusual bytes survive compiling.
 */
#include "deep/program.h"

#include <cctype>
#include <cstdio>
#include <iterator>
#include <optional>

#include "verdict.h"

namespace {

// The checks a program makes: what each judged answer must be, and how a
// wrong one is shown. A learner reads them, so they stay short and plain,
// and a program holds only those it uses: the compiler warns of the others.
const char* const STATUS_CHECK[] = {
    "// A status by its name, or by its number where error.h declares none.",
    "static void printStatus(tApiError status) {",
    "    const char* name = api_errorName(status);",
    "    if (name != NULL) {",
    "        printf(\"%s\", name);",
    "    } else {",
    "        printf(\"%d\", static_cast<int>(status));",
    "    }",
    "}",
    "",
    "// Whether the call answered `expected`; if not, what it answered.",
    "static bool answered(const char* call, tApiError status, tApiError expected) {",
    "    if (status == expected) {",
    "        return true;",
    "    }",
    "    printf(\"%s answered \", call);",
    "    printStatus(status);",
    "    printf(\", expected \");",
    "    printStatus(expected);",
    "    printf(\"\\n\");",
    "    return false;",
    "}",
    "",
};

// `found` and `listed` call this one, so it goes before them in the program. The counts are
// compared first, which keeps `i` within the entry's fields, and a NULL among them counts as a
// difference instead of reaching strcmp.
const char* const FIELDS_CHECK[] = {
    "// Whether `entry` holds exactly `fields`, in their order.",
    "static bool holds(const tCSVEntry& entry, const std::vector<const char*>& fields) {",
    "    if (entry.numFields != static_cast<int>(fields.size()) ||",
    "        (entry.numFields > 0 && entry.fields == NULL)) {",
    "        return false;",
    "    }",
    "    for (size_t i = 0; i < fields.size(); i++) {",
    "        if (entry.fields[i] == NULL || strcmp(entry.fields[i], fields[i]) != 0) {",
    "            return false;",
    "        }",
    "    }",
    "    return true;",
    "}",
    "",
};

// The status is judged first, so the fields are looked at after a success alone. A missing field
// shows as "(null)", since printf's %s must not get a NULL pointer.
const char* const FIND_CHECK[] = {
    "// Whether the call found the person with exactly `fields`.",
    "static bool found(const char* call, tApiError status, const tCSVEntry& person,",
    "                  const std::vector<const char*>& fields) {",
    "    if (!answered(call, status, E_SUCCESS)) {",
    "        return false;",
    "    }",
    "    if (holds(person, fields)) {",
    "        return true;",
    "    }",
    "    printf(\"%s answered E_SUCCESS with %d fields \\\"\", call, person.numFields);",
    "    for (int i = 0; person.fields != NULL && i < person.numFields; i++) {",
    "        const char* field = person.fields[i] != NULL ? person.fields[i] : \"(null)\";",
    "        printf(\"%s%s\", i > 0 ? \";\" : \"\", field);",
    "    }",
    "    printf(\"\\\", expected %zu fields \\\"\", fields.size());",
    "    for (size_t i = 0; i < fields.size(); i++) {",
    "        printf(\"%s%s\", i > 0 ? \";\" : \"\", fields[i]);",
    "    }",
    "    printf(\"\\\"\\n\");",
    "    return false;",
    "}",
    "",
};

// Each listed entry can match one expected geolocation: `taken` marks those used. With A and A
// listed where A and B are expected, the counts agree, A takes the first entry, and B finds no
// match in the second, so the answer is wrong. When the counts differ, `taken` is empty and no
// entry is read.
const char* const LIST_CHECK[] = {
    "// Whether the call listed exactly `geolocations`, each once, in any order.",
    "static bool listed(const char* call, tApiError status, const tCSVData& list,",
    "                   const std::vector<std::vector<const char*>>& geolocations) {",
    "    if (!answered(call, status, E_SUCCESS)) {",
    "        return false;",
    "    }",
    "    bool same = list.count == static_cast<int>(geolocations.size());",
    "    std::vector<bool> taken(same ? geolocations.size() : 0, false);",
    "    for (size_t i = 0; same && i < geolocations.size(); i++) {",
    "        same = false;",
    "        for (size_t j = 0; j < taken.size() && !same; j++) {",
    "            if (!taken[j] && holds(list.entries[j], geolocations[i])) {",
    "                taken[j] = true;",
    "                same = true;",
    "            }",
    "        }",
    "    }",
    "    if (!same) {",
    "        printf(\"%s answered E_SUCCESS with %d geolocations, expected %zu\\n\", call,",
    "               list.count, geolocations.size());",
    "    }",
    "    return same;",
    "}",
    "",
};

// Does without `holds`, so a program that needs this check alone includes neither <cstring> nor
// <vector>. A status such as E_PERSON_NOT_FOUND passes here.
const char* const EMPTY_LIST_CHECK[] = {
    "// A person without geolocations: any answer, but a success lists none.",
    "static bool listedNone(const char* call, tApiError status, const tCSVData& list) {",
    "    if (status != E_SUCCESS || list.count == 0) {",
    "        return true;",
    "    }",
    "    printf(\"%s answered E_SUCCESS with %d geolocations, expected none\\n\", call,",
    "           list.count);",
    "    return false;",
    "}",
    "",
};

// Taking the block by reference keeps its length `N` in the type, so a block can grow with no
// count to update.
template <size_t N>
void append(std::vector<std::string>* lines, const char* const (&block)[N]) {
    lines->insert(lines->end(), std::begin(block), std::end(block));
}

// `text` as a C string literal.
std::string literal(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so a byte such as 0xC3 prints as the three digits 303; as a negative char it would
    // widen to a longer number.
    for (unsigned char byte : text) {
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escape[8];
            // Three octal digits are the most an escape takes, so a digit that follows stays
            // apart: a line feed before "1" becomes \0121, read as \012 and then 1. A hexadecimal
            // escape would swallow the hex digits after it.
            snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out + "\"";
}

// A braced list that the compiler turns into the vector of the check's parameter: fields "a" and
// "" give {"a", ""}, and no fields give {}.
std::string fieldList(const std::vector<std::string>& fields) {
    std::string out = "{";
    for (size_t i = 0; i < fields.size(); i++) {
        out += (i > 0 ? ", " : "") + literal(fields[i]);
    }
    return out + "}";
}

// The call as its check names it, as the deep section's reason does.
std::string label(const tDeepCall& call) {
    switch (call.kind) {
    case tDeepCall::ADD:
        // `literal` wraps the finished label, so quotes or backslashes from the record are escaped
        // for the source and print as they were.
        return literal(verdict_call("api_addDataEntry", call.line));
    case tDeepCall::FIND:
        return literal(verdict_call("api_findPerson", call.document));
    case tDeepCall::LIST:
        return literal(verdict_call("api_getPersonGeolocation", call.document));
    case tDeepCall::REMOVE:
        return literal(verdict_call("api_removePerson", call.document));
    case tDeepCall::FREE:
        return literal("api_freeData");
    }
    return "\"\"";
}

// The lines of one call of a sequence, with its check, and the records it
// needs around it, as the deep section made it.
void addCall(const tDeepCall& call, const tDeepExpected& expected,
             std::vector<std::string>* lines) {
    // Closes the `if (` that the checks below open and leaves main with 1 at the first wrong
    // answer; the releasing line after it then does not run.
    const std::string stop = ") return 1;";
    std::string status = verdict_statusName(expected.status);
    switch (call.kind) {
    case tDeepCall::ADD:
        lines->push_back("csv_initEntry(&entry);");
        lines->push_back("csv_parseEntry(&entry, " + literal(call.line) + ", NULL);");
        lines->push_back("if (!answered(" + label(call) + ", api_addDataEntry(&data, entry), " +
                         status + ")" + stop);
        lines->push_back("csv_freeEntry(&entry);");
        return;
    case tDeepCall::FIND: {
        std::string made = "api_findPerson(&data, " + literal(call.document) + ", &person)";
        lines->push_back("csv_initEntry(&person);");
        if (expected.status == E_SUCCESS) {
            // `person` is passed by reference beside the call that fills it. The check reads it in
            // its own body, after every argument is evaluated, so it sees the filled record in
            // whichever order the compiler takes the arguments.
            lines->push_back("if (!found(" + label(call) + ", " + made + ", person, " +
                             fieldList(expected.person) + ")" + stop);
        } else {
            lines->push_back("if (!answered(" + label(call) + ", " + made + ", " + status + ")" +
                             stop);
        }
        lines->push_back("csv_freeEntry(&person);");
        return;
    }
    case tDeepCall::LIST: {
        std::string made =
            "api_getPersonGeolocation(&data, " + literal(call.document) + ", &geoData)";
        lines->push_back("csv_init(&geoData);");
        // Tested before the status, which is E_SUCCESS for an open list as well; the other way
        // round the program would demand a success.
        if (expected.emptyListOpen) {
            lines->push_back("if (!listedNone(" + label(call) + ", " + made + ", geoData)" + stop);
        } else if (expected.status == E_SUCCESS) {
            std::string all = "{";
            for (size_t i = 0; i < expected.geolocations.size(); i++) {
                all += (i > 0 ? ", " : "") + fieldList(expected.geolocations[i]);
            }
            lines->push_back("if (!listed(" + label(call) + ", " + made + ", geoData, " + all +
                             "})" + stop);
        } else {
            lines->push_back("if (!answered(" + label(call) + ", " + made + ", " + status + ")" +
                             stop);
        }
        lines->push_back("csv_free(&geoData);");
        return;
    }
    case tDeepCall::REMOVE:
        lines->push_back("if (!answered(" + label(call) + ", api_removePerson(&data, " +
                         literal(call.document) + "), " + status + ")" + stop);
        return;
    case tDeepCall::FREE:
        // Its answer is the store's own to choose: it is not checked.
        lines->push_back("api_freeData(&data);");
        return;
    }
}

// What a program needs: the records its calls take and the checks of their
// answers.
struct tNeeds {
    bool entries = false;
    bool persons = false;
    bool lists = false;
    bool finds = false;       // a found person is checked
    bool listings = false;    // a list is checked
    bool emptyLists = false;  // a list of a person without geolocations is checked
};

tNeeds needsOf(const std::vector<tDeepCall>& calls) {
    tNeeds needs;
    tStoreModel model;
    for (const tDeepCall& call : calls) {
        std::optional<tDeepExpected> expected = model.apply(call);
        needs.entries = needs.entries || call.kind == tDeepCall::ADD;
        needs.persons = needs.persons || call.kind == tDeepCall::FIND;
        needs.lists = needs.lists || call.kind == tDeepCall::LIST;
        // A refusal is checked by `answered`, which is in each program, so it needs no further
        // block.
        if (!expected || expected->status != E_SUCCESS) {
            continue;
        }
        needs.finds = needs.finds || call.kind == tDeepCall::FIND;
        if (call.kind == tDeepCall::LIST) {
            // An open list also has the status E_SUCCESS, and the flag splits the two: one kind
            // uses `listed`, the other `listedNone`. A sequence may need both.
            needs.listings = needs.listings || !expected->emptyListOpen;
            needs.emptyLists = needs.emptyLists || expected->emptyListOpen;
        }
    }
    return needs;
}

}  // namespace

std::string deep_programFile(const char* code) {
    std::string file;
    for (const char* at = code; *at != '\0'; at++) {
        // tolower takes the values of unsigned char or EOF; another negative char would be outside
        // its range.
        file += static_cast<char>(tolower(static_cast<unsigned char>(*at)));
    }
    return file + ".cpp";
}

std::vector<std::string> deep_program(const char* code, uint64_t seed,
                                      const std::vector<tDeepCall>& calls) {
    std::string file = deep_programFile(code);
    // Drops the four characters of ".cpp": "DEEP_FIND" gives the file deep_find.cpp and the
    // program deep_find.
    std::string program = file.substr(0, file.size() - 4);
    std::vector<std::string> lines = {
        "// " + std::string(code) + ", seed " + std::to_string(seed) +
            ": the calls that failed, each answer checked.",
        "// Save it as " + file + " in the repository's root; build and run it there:",
        "//   c++ -std=c++20 -I contacts/src -o " + program + " " + file +
            " contacts/src/*.cpp && ./" + program,
    };
    tNeeds needs = needsOf(calls);
    lines.push_back("#include <cstdio>");
    if (needs.finds || needs.listings) {
        lines.push_back("#include <cstring>");
        lines.push_back("#include <vector>");
    }
    lines.push_back("");
    lines.push_back("#include \"api.h\"");
    lines.push_back("");
    // Goes in whatever the calls are, as main checks `api_initData` with `answered`.
    append(&lines, STATUS_CHECK);
    if (needs.finds || needs.listings) {
        append(&lines, FIELDS_CHECK);
    }
    if (needs.finds) {
        append(&lines, FIND_CHECK);
    }
    if (needs.listings) {
        append(&lines, LIST_CHECK);
    }
    if (needs.emptyLists) {
        append(&lines, EMPTY_LIST_CHECK);
    }
    std::vector<std::string> body = {"tApiData data;"};
    if (needs.entries) {
        body.push_back("tCSVEntry entry;");
    }
    if (needs.persons) {
        body.push_back("tCSVEntry person;");
    }
    if (needs.lists) {
        body.push_back("tCSVData geoData;");
    }
    body.push_back("if (!answered(\"api_initData\", api_initData(&data), E_SUCCESS)) return 1;");
    tStoreModel replayed;
    for (const tDeepCall& call : calls) {
        std::optional<tDeepExpected> expected = replayed.apply(call);
        // A call left open gets no line. The model did not change for it either, so the answers
        // expected of later calls still fit the program.
        if (expected) {
            addCall(call, *expected, &body);
        }
    }
    // Reached when every check passed, since a failed one has returned already. The answer is
    // ignored, as for FREE.
    body.push_back("api_freeData(&data);");
    body.push_back("printf(\"every answer is as expected\\n\");");
    body.push_back("return 0;");

    lines.push_back("int main() {");
    for (const std::string& line : body) {
        lines.push_back("    " + line);
    }
    lines.push_back("}");
    return lines;
}
