// A fresh directory under the system's temporary directory, on every
// platform (mkdtemp is POSIX only).
#pragma once
#include <filesystem>
#include <random>
#include <string>

inline std::string test_makeTempDir(const std::string& prefix)
{
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto p = base / (prefix + std::to_string(rd()));
        if (std::filesystem::create_directory(p))
            return p.string();
    }
}
