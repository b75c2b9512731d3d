#include "results/escape.h"

#include <cstddef>

namespace {

const char* const REPLACEMENT_JSON = "\\ufffd";
const char* const REPLACEMENT_XML = "&#xFFFD;";

// Length of the well-formed UTF-8 sequence of two to four bytes that starts
// at `text`, or 0 when there is none: overlong forms, surrogates and code
// points above U+10FFFF are not well-formed. The terminator is never a
// continuation byte, so the checks stop inside the string.
size_t utf8SequenceLength(const unsigned char* text) {
    unsigned char lead = text[0];
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        secondLow = 0xA0;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (lead == 0xF0) {
        length = 4;
        secondLow = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (text[1] < secondLow || text[1] > secondHigh) {
        return 0;
    }
    for (size_t i = 2; i < length; i++) {
        if (text[i] < 0x80 || text[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// The code point of a well-formed sequence of `length` bytes.
unsigned long codePoint(const unsigned char* sequence, size_t length) {
    static const unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned long point = sequence[0] & LEAD_BITS[length];
    for (size_t i = 1; i < length; i++) {
        point = (point << 6) | (sequence[i] & 0x3F);
    }
    return point;
}

// Walks `value`: each byte below 0x80 goes to `ascii`, each well-formed
// sequence of two to four bytes to `sequence`, and each byte outside one is
// written as `replacement`.
template <typename Ascii, typename Sequence>
void writeEscaped(FILE* out, const char* value, const char* replacement, Ascii ascii,
                  Sequence sequence) {
    const unsigned char* text = reinterpret_cast<const unsigned char*>(value);
    while (*text != '\0') {
        if (*text < 0x80) {
            ascii(*text);
            text++;
            continue;
        }
        size_t length = utf8SequenceLength(text);
        if (length == 0) {
            fputs(replacement, out);
            text++;
        } else {
            sequence(text, length);
            text += length;
        }
    }
}

}  // namespace

void escape_writeJson(FILE* out, const char* value) {
    fputc('"', out);
    writeEscaped(
        out, value, REPLACEMENT_JSON,
        [out](unsigned char byte) {
            switch (byte) {
            case '"':
                fputs("\\\"", out);
                break;
            case '\\':
                fputs("\\\\", out);
                break;
            case '\b':
                fputs("\\b", out);
                break;
            case '\f':
                fputs("\\f", out);
                break;
            case '\n':
                fputs("\\n", out);
                break;
            case '\r':
                fputs("\\r", out);
                break;
            case '\t':
                fputs("\\t", out);
                break;
            default:
                if (byte < 0x20) {
                    fprintf(out, "\\u%04x", byte);
                } else {
                    fputc(byte, out);
                }
                break;
            }
        },
        [out](const unsigned char* sequence, size_t length) { fwrite(sequence, 1, length, out); });
    fputc('"', out);
}

void escape_writeXml(FILE* out, const char* value, bool attribute) {
    writeEscaped(
        out, value, REPLACEMENT_XML,
        [out, attribute](unsigned char byte) {
            switch (byte) {
            case '&':
                fputs("&amp;", out);
                break;
            case '<':
                fputs("&lt;", out);
                break;
            case '>':
                fputs("&gt;", out);
                break;
            case '"':
                fputs("&quot;", out);
                break;
            case '\'':
                fputs("&apos;", out);
                break;
            case '\r':
                fputs("&#13;", out);
                break;
            case '\n':
            case '\t':
                if (attribute) {
                    fprintf(out, "&#%d;", byte);
                } else {
                    fputc(byte, out);
                }
                break;
            case 0x7F:
                // Allowed, yet invisible, and shown as a box where it stands raw.
                fputs("&#x7F;", out);
                break;
            default:
                if (byte < 0x20) {
                    fputs(REPLACEMENT_XML, out);
                } else {
                    fputc(byte, out);
                }
                break;
            }
        },
        [out](const unsigned char* sequence, size_t length) {
            unsigned long point = codePoint(sequence, length);
            // U+FFFE and U+FFFF are well-formed, yet no XML character.
            if (point == 0xFFFE || point == 0xFFFF) {
                fputs(REPLACEMENT_XML, out);
            } else {
                fprintf(out, "&#x%lX;", point);
            }
        });
}
