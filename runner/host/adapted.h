#ifndef PR1_HOST_ADAPTED_H
#define PR1_HOST_ADAPTED_H

#include <cstddef>
#include <string>

#include "host/adapter.h"
#include "host/library.h"

// The in-process side of the library seam, over the library's adapted
// records: each request becomes the calls it names, on the records of the
// exercise under way. It never sees the library's headers (host/records.h
// does), so it is compiled once for every library.
class tAdaptedLibrary : public tLibrary {
public:
    // Calls through `store`, which must outlive it.
    explicit tAdaptedLibrary(const tStoreAdapter& store) : store_(store) {}
    ~tAdaptedLibrary() override;
    tAdaptedLibrary(const tAdaptedLibrary&) = delete;
    tAdaptedLibrary& operator=(const tAdaptedLibrary&) = delete;

    tAnswer call(const tRequest& request, const std::string& what) override;

private:
    void dropRecords();
    void find(const char* document, tAnswer* answer);
    void listGeolocations(const char* document, tAnswer* answer);

    const tStoreAdapter& store_;
    void* records_ = NULL;  // the exercise's, made by store_; none before the first
};

#endif
