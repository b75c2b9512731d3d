#ifndef PR1_TESTS_TEMP_DIR_H
#define PR1_TESTS_TEMP_DIR_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "files.h"

// A fresh directory under the system's temporary folder for one test,
// removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pr1_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a directory from " << pattern;
        }
        root_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory itself.
    const std::filesystem::path& root() const { return root_; }

    // Path of `name` inside the directory; the file need not exist.
    std::string path(const std::string& name) const { return (root_ / name).string(); }

    // Writes `content` byte for byte to `name` and answers its path.
    std::string write(const std::string& name, const std::string& content) const {
        std::string file = path(name);
        writeFile(file, content);
        return file;
    }

private:
    std::filesystem::path root_;
};

#endif
