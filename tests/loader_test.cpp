/*
 * Loads image files through the dialog and checks what they leave in the global buffers. Tests
 * write a file into a temporary directory, call Load, which runs LoadDataFile, and compare
 * g_byImage, its 512-byte cuts in g_byBlocks and the two counters with what is expected. The
 * buffers outlive a test, so SetUp clears them first.
 */
#include "app/UpgradeDlg.h"
#include "image/ImageBuffers.h"
#include "tests/support/RecordingBackend.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool AllFF(const std::uint8_t* p, std::size_t n)
{
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0xFF; });
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override { ClearImageBuffers(); }
    int Load(const std::string& path)
    {
        dlg.m_strFilePath = path;
        return dlg.LoadDataFile();
    }
    TempDir dir;
    // Declared before dlg, which is given its address: members are destroyed in reverse order, so
    // the backend outlives the dialog.
    RecordingBackend backend;
    CUpgradeDlg dlg{&backend};
};

TEST_F(LoaderTest, CutsFilesOfEverySizeIntoBlocksWithAnFFTail)
{
    struct Case {
        std::size_t size;
        std::int32_t blocks;
    };
    // Blocks are the size over 512, rounded up: 513 gives 2, and 8389120 is exactly 16385 full
    // blocks. Sizes 4352 to 4356 end around the four id bytes at 0x1100 (4352), holding none of
    // them, then one, up to all four.
    const Case cases[] = {{1, 1},       {512, 1},      {513, 2},      {4352, 9},        {4353, 9},
                          {4354, 9},    {4355, 9},     {4356, 9},     {1000, 2},        {8389120, 16385}};
    for (const Case& c : cases) {
        ClearImageBuffers();
        const auto bytes = MakeImage(c.size);
        ASSERT_EQ(Load(dir.Write("image.krn", bytes)), 1) << c.size;
        EXPECT_EQ(g_nFileSize, static_cast<std::int32_t>(c.size));
        EXPECT_EQ(g_nBlockCount, c.blocks) << c.size;
        EXPECT_EQ(std::memcmp(g_byImage, bytes.data(), c.size), 0) << c.size;
        const std::size_t padded = static_cast<std::size_t>(c.blocks) * 512;
        EXPECT_TRUE(AllFF(g_byImage + c.size, padded - c.size)) << c.size;
        for (std::int32_t i = 0; i < c.blocks; ++i) {
            ASSERT_EQ(std::memcmp(g_byBlocks[i], g_byImage + i * 512, 512), 0) << c.size << " row " << i;
            ASSERT_TRUE(AllFF(g_byBlocks[i] + 512, 16)) << "bytes 512..527 are never written";
        }
        // Ids the file does not hold itself read as FF.
        for (std::size_t k = 0; k < 4; ++k) {
            // With 4354 bytes, id bytes 0 and 1 come from the file and 2 and 3 must be FF. For
            // files of up to 1000 bytes all four lie beyond the padded blocks.
            if (0x1100 + k >= c.size) {
                EXPECT_EQ(g_byImage[0x1100 + k], 0xFF) << c.size << " id byte " << k;
            }
        }
    }
}

TEST_F(LoaderTest, Row1Of513BytesHoldsTheLastByteThenFF)
{
    const auto bytes = MakeImage(513);
    ASSERT_EQ(Load(dir.Write("a.krn", bytes)), 1);
    EXPECT_EQ(g_byBlocks[1][0], bytes[512]);
    EXPECT_TRUE(AllFF(g_byBlocks[1] + 1, 511));
}

TEST_F(LoaderTest, LoadingTwiceEqualsLoadingOnce)
{
    const std::string path = dir.Write("a.DTC", MakeImage(5000));
    ASSERT_EQ(Load(path), 1);
    // 6000 bytes reach past the file's 5000 and the 5120 of its 10 blocks, so the fill is compared
    // too. Row 9 is the last, with 392 file bytes before its padding.
    std::vector<std::uint8_t> image(g_byImage, g_byImage + 6000);
    std::vector<std::uint8_t> row9(g_byBlocks[9], g_byBlocks[9] + 528);
    ASSERT_EQ(Load(path), 1);
    EXPECT_EQ(std::memcmp(image.data(), g_byImage, image.size()), 0);
    EXPECT_EQ(std::memcmp(row9.data(), g_byBlocks[9], 528), 0);
    EXPECT_EQ(g_nBlockCount, 10);
}

TEST_F(LoaderTest, EmptyFileLoadsNothing)
{
    // A stale size, so that the 0 expected below can only come from the load and not from SetUp.
    g_nFileSize = 77;
    ASSERT_EQ(Load(dir.Write("empty.krn", {})), 1);
    EXPECT_EQ(g_nFileSize, 0);
    EXPECT_EQ(g_nBlockCount, 0);
    EXPECT_TRUE(AllFF(g_byImage, 1024));
}

TEST_F(LoaderTest, FilesThatCannotBeLoadedLeaveEverythingAsItWas)
{
    const std::string tooBig = dir.Write("big.krn", MakeImage(8389121));
    const std::string locked = dir.Write("locked.krn", MakeImage(100));
    chmod(locked.c_str(), 0);
    struct Case {
        std::string path;
        LoadStatus status;
    };
    std::vector<Case> cases = {
        {tooBig, LoadStatus::TooLarge},
        {dir.Path() + "/missing.krn", LoadStatus::NotFound},
        {dir.Path(), LoadStatus::NotAFile},
    };
    if (geteuid() != 0)  // root reads whatever it likes
        cases.push_back({locked, LoadStatus::AccessDenied});

    // A good load first gives the refused ones something to spoil: its 700 bytes in 2 blocks must
    // survive each case.
    ASSERT_EQ(Load(dir.Write("good.krn", MakeImage(700))), 1);
    for (const Case& c : cases) {
        EXPECT_EQ(LoadImageFile(c.path.c_str(), 512), c.status) << c.path;
        EXPECT_EQ(Load(c.path), 0) << c.path;
        EXPECT_EQ(g_nFileSize, 700);
        EXPECT_EQ(g_nBlockCount, 2);
        EXPECT_TRUE(AllFF(g_byImage + 700, kImageBufferSize - 700)) << "nothing written past the image";
    }
}

}  // namespace
