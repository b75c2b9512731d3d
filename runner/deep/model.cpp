/*
 * Keeps the records a store should hold and works out from them what each call must answer.
 * `apply` takes the calls in the order the store gets them, since each answer depends on what
 * earlier calls left in the three containers, and hands ADD to `add`. Removing a person moves its
 * geolocations to `removed_`, which `add` consults before it accepts an equal one; FREE clears all
 * three.
 */
#include "deep/model.h"

#include <algorithm>

namespace {

// The counts leave out the type: a whole PERSON line has eight parts.
const int PERSON_FIELDS = 7;
const int GEOLOCATION_FIELDS = 5;

std::string typeOf(const std::string& line) {
    return line.substr(0, line.find(';'));
}

}  // namespace

// Empty fields count: "T;a;;b" gives "a", "" and "b", "T;" gives one empty field, and "T" gives
// none.
std::vector<std::string> deep_fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = line.find(';');
    while (at != std::string::npos) {
        size_t next = line.find(';', at + 1);
        fields.push_back(line.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
    }
    return fields;
}

bool tStoreModel::stores(const std::string& document) const {
    return persons_.contains(document);
}

std::optional<tDeepExpected> tStoreModel::add(const std::string& line) {
    tDeepExpected expected;
    std::string type = typeOf(line);
    std::vector<std::string> fields = deep_fields(line);
    if (type.empty()) {
        return std::nullopt;
    }
    if (type == "PERSON") {
        if (static_cast<int>(fields.size()) != PERSON_FIELDS) {
            expected.status = E_INVALID_ENTRY_FORMAT;
        } else if (stores(fields[0])) {
            expected.status = E_DUPLICATED_ENTRY;
        } else {
            persons_[fields[0]] = fields;
        }
        return expected;
    }
    if (type != "GEOLOCATION") {
        expected.status = E_INVALID_ENTRY_TYPE;
        return expected;
    }
    if (static_cast<int>(fields.size()) != GEOLOCATION_FIELDS) {
        expected.status = E_INVALID_ENTRY_FORMAT;
        return expected;
    }
    // Left open, and answered before `geolocations_` is touched, so the model stays as it was.
    if (!stores(fields[0]) ||
        std::find(removed_.begin(), removed_.end(), fields) != removed_.end()) {
        return std::nullopt;
    }
    std::vector<std::vector<std::string>>& stored = geolocations_[fields[0]];
    if (std::find(stored.begin(), stored.end(), fields) != stored.end()) {
        expected.status = E_DUPLICATED_ENTRY;
    } else {
        stored.push_back(fields);
    }
    return expected;
}

std::optional<tDeepExpected> tStoreModel::apply(const tDeepCall& call) {
    tDeepExpected expected;
    switch (call.kind) {
    case tDeepCall::ADD:
        return add(call.line);
    case tDeepCall::FIND:
        if (!stores(call.document)) {
            expected.status = E_PERSON_NOT_FOUND;
        } else {
            expected.person = persons_[call.document];
        }
        return expected;
    case tDeepCall::LIST:
        if (!stores(call.document)) {
            expected.status = E_PERSON_NOT_FOUND;
        } else {
            // `[]` may create an empty list here; that stores no person, as `stores` looks in
            // `persons_`.
            expected.geolocations = geolocations_[call.document];
            expected.emptyListOpen = expected.geolocations.empty();
        }
        return expected;
    case tDeepCall::REMOVE:
        if (!stores(call.document)) {
            expected.status = E_PERSON_NOT_FOUND;
        } else {
            persons_.erase(call.document);
            // A reference into `geolocations_`: its content has to be copied to `removed_` before
            // the erase destroys it.
            std::vector<std::vector<std::string>>& gone = geolocations_[call.document];
            removed_.insert(removed_.end(), gone.begin(), gone.end());
            geolocations_.erase(call.document);
        }
        return expected;
    case tDeepCall::FREE:
        persons_.clear();
        geolocations_.clear();
        removed_.clear();
        expected.statusJudged = false;
        return expected;
    }
    return std::nullopt;
}
