/*
 * Makes verdicts, words their reasons and closes tests with them. The wording functions are pure:
 * they return new strings, and any text from a store or a call goes through verdict_quoted, which
 * escapes it byte by byte. verdict_close then takes a finished verdict, prints it if it failed and
 * stores it on the section's test. The start time given to it must come from verdict_clock, or the
 * recorded duration means nothing.
 */
#include "verdict.h"

#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <utility>

#include "api.h"

namespace {

// Counts bytes of the text before escaping, so the quoted form can be longer: 100 bytes of 0x01
// show as 400 characters.
const size_t SHOWN_BYTES = 100;

// Appends `byte` as a reason line may hold it: printable ASCII as itself,
// line breaks and tabs as C writes them, anything else as \xHH.
void appendPrintable(std::string* out, unsigned char byte) {
    switch (byte) {
    case '\n':
        *out += "\\n";
        return;
    case '\r':
        *out += "\\r";
        return;
    case '\t':
        *out += "\\t";
        return;
    default:
        break;
    }
    if (byte < 0x20 || byte >= 0x7F) {
        // Room for a backslash, an x, two hex digits and the terminator. Two digits suffice
        // because `byte` is unsigned: 0xE9 gives \xE9, where a negative char would be widened to
        // more digits.
        char escape[5];
        snprintf(escape, sizeof(escape), "\\x%02X", byte);
        *out += escape;
    } else {
        *out += static_cast<char>(byte);
    }
}

// `text` with every byte that is not printable ASCII escaped.
std::string printable(std::string_view text) {
    // Quotes and backslashes stay as they are here, so a reason already built with verdict_quoted
    // passes through unchanged instead of being escaped twice.
    std::string out;
    out.reserve(text.size());
    for (unsigned char byte : text) {
        appendPrintable(&out, byte);
    }
    return out;
}

}  // namespace

tVerdict verdict_passed() {
    return tVerdict{true, TEST_FAILURE_NONE, "", "", 0};
}

tVerdict verdict_failed(tTestFailure failure, std::string reason) {
    assert(failure != TEST_FAILURE_NONE);
    return tVerdict{false, failure, std::move(reason), "", 0};
}

std::string verdict_quoted(std::string_view text) {
    std::string out = "\"";
    // substr stops at the end of a shorter text. A cut inside a multibyte character does no harm,
    // as each of its bytes is escaped on its own.
    for (unsigned char byte : text.substr(0, SHOWN_BYTES)) {
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else {
            appendPrintable(&out, byte);
        }
    }
    out += "\"";
    if (text.size() > SHOWN_BYTES) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

std::string verdict_quotedNullable(const std::optional<std::string>& text) {
    return text ? verdict_quoted(std::string_view(*text)) : "(null)";
}

std::string verdict_quotedFields(const std::vector<std::optional<std::string>>& fields) {
    std::string out;
    std::string run;  // the texts since the last field that is none
    // Kept apart from run.empty(), because an empty text is still a field: a single "" must open a
    // run and come out as a pair of quotes.
    bool inRun = false;
    auto endRun = [&] {
        if (inRun) {
            out += verdict_quoted(std::string_view(run));
            run.clear();
            inRun = false;
        }
    };
    // For the fields a, b, none, c: a and b gather in `run` as a;b, the missing field closes that
    // run and adds ;(null), and c opens a new one, giving "a;b";(null);"c". The 100-byte cut
    // applies to each run, not to each field.
    for (size_t i = 0; i < fields.size(); i++) {
        if (!fields[i]) {
            endRun();
            out += i == 0 ? "(null)" : ";(null)";
            continue;
        }
        if (!inRun && i > 0) {
            out += ";";
        }
        if (inRun) {
            run += ";";
        }
        run += *fields[i];
        inRun = true;
    }
    endRun();
    return fields.empty() ? "\"\"" : out;
}

std::string verdict_call(std::string_view operation, std::string_view argument) {
    return std::string(operation) + "(" + verdict_quoted(argument) + ")";
}

std::string verdict_statusName(int32_t status) {
    // A status outside the enumeration for which the lookup gives NULL falls back to its decimal
    // digits.
    const char* name = api_errorName(static_cast<tApiError>(status));
    return name != NULL ? name : std::to_string(status);
}

std::string verdict_lost(const tLibraryLost& lost) {
    std::string text = lost.reason;
    // beforeGreeting takes precedence: `call` is then left out even if it is set.
    if (lost.beforeGreeting) {
        text += " before the store's process served any call";
    } else if (!lost.call.empty()) {
        text += " during " + lost.call;
    }
    return text + lost.after;
}

std::optional<std::string> verdict_memoryHint(const tLibraryLost& lost) {
    bool inTheLibrary = lost.call.find("csv_") != std::string::npos;
    // SIGABRT qualifies whatever the call; SIGSEGV only with "csv_" in the call's text, so one
    // with an empty `call` gets no hint.
    if (lost.signal != SIGABRT && !(lost.signal == SIGSEGV && inTheLibrary)) {
        return std::nullopt;
    }
    return "warning: " + lost.reason + (lost.call.empty() ? "" : " during " + lost.call) +
           " can come from an earlier memory error of the store's, which the C library found "
           "or its own code ran into; cmake --workflow --preset check shows where it happened";
}

double verdict_close(tTestSection* section, const char* code, const tVerdict& verdict,
                     double started) {
    assert(section != NULL);
    assert(code != NULL);
    // Read first, so that printing and recording the verdict do not count towards the test's time.
    double closed = verdict_clock();
    if (verdict.passed) {
        end_test(section, code, true);
    } else {
        std::string reason = printable(verdict.reason);
        // Only the reason is escaped; the details keep their line feeds and are written as they
        // stand.
        std::string lines = std::string(code) + ": " + reason + "\n" + verdict.details;
        fwrite(lines.data(), 1, lines.size(), stderr);
        fail_test(section, code, verdict.failure, reason.c_str());
    }
    // The test must exist in the section under this code; details, time and memory errors go on
    // that same record once its result is set.
    tTest* test = testSection_getTest(section, code);
    assert(test != NULL);
    if (!verdict.passed && !verdict.details.empty()) {
        test_setDetails(test, verdict.details.c_str());
    }
    test->seconds = closed - started;
    test->memoryErrors = verdict.memoryErrors;
    return closed;
}

double verdict_clock() {
    // A steady clock does not jump when the system time is changed. Its starting point is
    // arbitrary, so only differences between two readings carry meaning.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
