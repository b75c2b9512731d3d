#ifndef PR1_ESCAPE_H
#define PR1_ESCAPE_H

#include <cstdio>

// Texts written into the runner's results files, escaped for each format, so
// that free-form learner text can never break a file or forge a key or an
// element of its own. Both formats are UTF-8: a well-formed sequence passes
// as it is, and each byte outside one is written as U+FFFD. Every value is a
// NUL-terminated byte string, not NULL.

// Writes `value` as a JSON string, quotes included: quote, backslash and
// \b \f \n \r \t escaped, every other byte below 0x20 as \u00XX.
void escape_writeJson(FILE* out, const char* value);

// Writes `value` as XML 1.0 character data or, with `attribute`, as the
// inside of an attribute value in double quotes: the five special characters
// as entities; line feeds and tabs in an attribute, and carriage returns
// anywhere, as character references, so that a parser's normalisation keeps
// them; U+FFFD for every other control byte, which XML 1.0 forbids, and for
// U+FFFE and U+FFFF, which it forbids too.
void escape_writeXml(FILE* out, const char* value, bool attribute);

#endif
