// fileversion FILE: the version resource of FILE, read with the platform's version API
// (GetFileVersionInfoSizeA, GetFileVersionInfoA, VerQueryValueA), for the package checks.
//
// Prints one line per item, "NAME=VALUE": fixed=MAJOR.MINOR.PATCH.BUILD (the file version of
// VS_FIXEDFILEINFO), product=... (its product version), then every string of the U.S. English
// Unicode block (040904b0) that the package checks look at.
// Binary mode ("\n" only). Exit status: 0, 1 when the file has no such resource, 2 usage.
#include "platform/win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <vector>

namespace {

const char* const kStrings[] = {"FileVersion",      "ProductVersion",  "ProductName",    "FileDescription",
                                "CompanyName",      "OriginalFilename", "LegalCopyright", "InternalName"};

void print_version(const char* name, DWORD high, DWORD low) {
    std::printf("%s=%lu.%lu.%lu.%lu\n", name, (unsigned long)HIWORD(high), (unsigned long)LOWORD(high),
                (unsigned long)HIWORD(low), (unsigned long)LOWORD(low));
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 2) {
        std::fputs("Use: fileversion FILE\n", stdout);
        return 2;
    }
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
    if (size == 0) {
        std::printf("GetFileVersionInfoSizeA failed: error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(argv[1], 0, size, block.data())) {
        std::printf("GetFileVersionInfoA failed: error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    void* value = nullptr;
    UINT length = 0;
    char root[] = "\\";
    if (!VerQueryValueA(block.data(), root, &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        std::puts("VerQueryValueA(\\) found no fixed file information");
        return 1;
    }
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    if (fixed->dwSignature != 0xFEEF04BDu) {
        std::printf("fixed file information with signature 0x%lx\n", (unsigned long)fixed->dwSignature);
        return 1;
    }
    print_version("fixed", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    print_version("product", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    for (const char* name : kStrings) {
        char path[80];
        std::snprintf(path, sizeof(path), "\\StringFileInfo\\040904b0\\%s", name);
        if (VerQueryValueA(block.data(), path, &value, &length) && length > 0)
            std::printf("%s=%s\n", name, static_cast<const char*>(value));
        else
            std::printf("%s is missing\n", name);
    }
    return 0;
}
