// Hashes each file given with ComputeFileSha1 and prints "digest  name", the format of
// sha1sum, so that scripts/bench.d/support.sh can time both and compare their answers.

#include "support/FileDigest.hpp"

#include <iostream>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: bench-digest FILE..." << std::endl;
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::cout << ComputeFileSha1(argv[i]) << "  " << argv[i] << "\n";
    }
    return 0;
}
