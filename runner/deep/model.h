#ifndef PR1_DEEP_MODEL_H
#define PR1_DEEP_MODEL_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

// The deep contract of the store, as a model that the runner keeps beside
// the store it checks: stricter than the battery only where a working store
// plainly must be (see api.h). No learner code runs here.

// One call of a deep sequence, as the runner makes it.
struct tDeepCall {
    enum Kind { ADD, FIND, LIST, REMOVE, FREE } kind = ADD;
    std::string line;      // ADD: a line of the record format, its type first
    std::string document;  // FIND, LIST, REMOVE

    bool operator==(const tDeepCall&) const = default;
};

// The fields of a record line after its type, split at each ';'.
std::vector<std::string> deep_fields(const std::string& line);

// What the model says a call must answer.
struct tDeepExpected {
    bool statusJudged = true;  // FREE: the battery never looks at its answer
    tApiError status = E_SUCCESS;
    std::vector<std::string> person;                     // FIND, E_SUCCESS: its fields
    std::vector<std::vector<std::string>> geolocations;  // LIST, E_SUCCESS: in any order
    // LIST of a stored person without geolocations: any answer, but a
    // success lists nothing (the contract leaves the answer open).
    bool emptyListOpen = false;
};

class tStoreModel {
public:
    // What `call` must answer, the model having made it; none when the
    // contract leaves the call to the implementer (a geolocation whose person
    // is not stored, an entry without a type, a geolocation equal to one that
    // went with its removed person), which a deep sequence then never makes.
    std::optional<tDeepExpected> apply(const tDeepCall& call);

    // Whether a person with that document number is stored.
    bool stores(const std::string& document) const;

private:
    std::optional<tDeepExpected> add(const std::string& line);

    std::map<std::string, std::vector<std::string>> persons_;  // by document
    // Each stored geolocation's fields, by its person's document.
    std::map<std::string, std::vector<std::vector<std::string>>> geolocations_;
    // Geolocations that went with a removed person: whether an equal one is
    // welcome again is the implementer's choice until the store is emptied.
    std::vector<std::vector<std::string>> removed_;
};

#endif
