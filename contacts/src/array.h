#ifndef CONTACTS_ARRAY_H
#define CONTACTS_ARRAY_H

#include <cstdlib>
#include <type_traits>

// The one way the library's and the runner's records grow their arrays: by
// exactly one element per addition, never shrinking.

// Reallocates `array`, which holds `count` elements (NULL while it holds
// none: realloc of NULL allocates the first block), to count + 1 elements.
// Answers the new block, which may have moved, or NULL when the heap is
// exhausted; `array` is then untouched and still the caller's. Callers assert
// on the member they assign, so that a failure names that member.
template <typename T>
T* array_growByOne(T* array, int count) {
    static_assert(std::is_trivially_copyable_v<T>, "realloc moves elements bytewise");
    return static_cast<T*>(realloc(array, sizeof(T) * (static_cast<size_t>(count) + 1)));
}

#endif
