#ifndef PR1_RESULTS_ESCAPE_H
#define PR1_RESULTS_ESCAPE_H

#include <cstdio>

// Texts written into the runner's results files, escaped for each format, so
// that free-form learner text can never break a file or forge a key or an
// element of its own. Every value is a NUL-terminated byte string, not NULL,
// read as UTF-8: each byte outside a well-formed sequence stands for U+FFFD.

// Writes `value` as a JSON string, quotes included, in UTF-8: quote,
// backslash and \b \f \n \r \t escaped, every other byte below 0x20 as
// \u00XX, each well-formed sequence as it is, and \ufffd for each byte
// outside one.
void escape_writeJson(FILE* out, const char* value);

// Writes `value` as XML 1.0 character data or, with `attribute`, as the
// inside of an attribute value in double quotes, in ASCII alone, so that a
// reader that guesses the file's encoding still reads it right: the five
// special characters as entities; every character beyond ASCII as a
// character reference (&#xE9;), and so is DEL (&#x7F;); line feeds and tabs
// in an attribute, and carriage returns anywhere, as character references,
// so that a parser's normalisation keeps them; &#xFFFD; for each byte
// outside well-formed UTF-8, for every other control byte, which XML 1.0
// forbids, and for U+FFFE and U+FFFF, which it forbids too.
void escape_writeXml(FILE* out, const char* value, bool attribute);

#endif
