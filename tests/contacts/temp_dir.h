#ifndef TESTS_CONTACTS_TEMP_DIR_H
#define TESTS_CONTACTS_TEMP_DIR_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A fresh directory per test, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = testing::TempDir() + "contacts_test_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a directory from " << pattern;
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Path of `name` inside the directory; the file need not exist.
    std::string path(const std::string& name) const { return (path_ / name).string(); }

    // Writes `content` byte for byte to `name` and answers its path.
    std::string write(const std::string& name, const std::string& content) const {
        std::string file = path(name);
        std::ofstream out(file, std::ios::binary);
        out << content;
        EXPECT_TRUE(out.good()) << "cannot write " << file;
        return file;
    }

    // The directory itself.
    std::string root() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

#endif
