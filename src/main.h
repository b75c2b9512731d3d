#ifndef PR1_MAIN_H
#define PR1_MAIN_H

// The runner's command line. The texts point into the process's argument
// vector: nothing is copied and nothing is released.
typedef struct {
    const char* app_name;  // argv[0], shown in the usage text; NULL when argc is 0
    const char* out_file;  // JSON results file, or NULL for none
    const char* in_file;   // data file for the battery, or NULL for the built-in data
    bool wait_on_exit;     // wait for a key press before the process ends
} tAppArguments;

// Fills `arguments` from the command line, examining the words at positions
// 1, 3, 5 and so on: each examined word consumes the one after it. "--help"
// prints the usage text at once; "--in" and "--out" take the following word.
// Every word that is neither an examined option nor the value of "--in" or
// "--out" gets one warning line on standard error. Answers false, after the
// usage text, when "--in" or "--out" is the last word; true otherwise.
bool parseArguments(tAppArguments* arguments, int argc, char** argv);

// Prints the five-line usage text to standard output.
void help(const char* app_name);

// When waiting is on, prints "Press key to continue..." and reads one
// character from standard input; end of input ends the wait as well.
void waitKey(tAppArguments parameters);

#endif
