// Unpacks one package with UnpackPackage, as the launcher does after a download, so that
// scripts/bench.d/support.sh can time it against zlib-flate on the same file.

#include "support/Package.hpp"

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: bench-unpack PKG.zelt DIR" << std::endl;
        return 2;
    }
    std::string error;
    if (!UnpackPackage(argv[2], argv[1], error)) {
        std::cerr << "bench-unpack: " << error << std::endl;
        return 1;
    }
    return 0;
}
