// The state image reader: the input, as an image or as a mutation of a
// saved one, loaded through the engine into a tree of every record kind.
// The image is a heap block of its exact size, so a read past it is
// caught, and so is a write past the records the tree describes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sare/SareTree.h"
#include "support/TestHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        TestHost::Install();
        TestHost::BecomeVcpu(0);
        return true;
    }();
    (void)once;
    static SareTest::Tree tree;

    // The first byte chooses: the input as the image, or a saved image with
    // the input's (offset, byte) pairs written over it.
    std::vector<uint8_t> image;
    if (size > 0 && (data[0] & 1)) {
        SareTest::Fill(data[0]);
        image = tree.Saved();
        for (size_t i = 1; i + 2 < size; i += 3) {
            size_t at = ((size_t)data[i] << 8 | data[i + 1]) % image.size();
            image[at] = data[i + 2];
        }
    } else if (size > 0) {
        image.assign(data + 1, data + size);
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[image.size() ? image.size() : 1]);
    if (!image.empty())
        std::memcpy(exact.get(), image.data(), image.size());
    (void)Mon::SaReLoadMain(tree.root, exact.get(), (uint32_t)image.size(), 3);
    return 0;
}
