// A download on its own: which paths are downloads, the stream piece taken
// out of the answer, the file sent as chunks read in text mode with the end
// marker last, and a file gone once the header is out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "tests/TestSupport.h"
#include "web/HtmlObject.h"
#include "web/HttpOutputChunk.h"
#include "web/WebDownload.h"

namespace {

// More pieces than any test file takes.
constexpr int kMaxPieces = 100;

TEST(WebDownloadTest, KindsOfRequestPaths)
{
    const struct {
        const char* path;
        int kind;
    } cases[] = {
        {"/qxlog.txt", CWebDownload::kLog},
        {"/any/folder/qxcap.txt", CWebDownload::kCapture},
        {"readme.txt", CWebDownload::kReadme},
        {"/relnotes.txt", CWebDownload::kRelnotes},
        {"/main.html", CWebDownload::kNone},
        {"/qxlog.txt.html", CWebDownload::kNone},
        {"", CWebDownload::kNone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWebDownload::KindOf(c.path), c.kind) << c.path;
}

class WebDownloadFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.Made()); }

    // A download object of the file, and an answer of a header and the
    // stream piece of the given size, as the template engine leaves it.
    void Answer(const std::string& content, size_t pieceSize = CHtmlObject::kStreamPieceSize)
    {
        m_path = m_dir.Path("qxlog.txt");
        std::ofstream(m_path, std::ios::binary) << content;
        ASSERT_EQ(m_object.Parse("qxlog.txt", nullptr, content.size(), 0, m_path.c_str(), 1), 1);
        auto* header = new HttpOutputChunk();
        ASSERT_TRUE(header->Assign("HTTP/1.1 200 OK\r\n\r\n", 19, 1));
        m_output.Append(header);
        auto* piece = new HttpOutputChunk();
        ASSERT_TRUE(piece->Allocate(pieceSize + 1));
        m_output.Append(piece);
    }

    // Every piece the download hands out, until it hands out none.
    std::string Pieces(bool* failed)
    {
        std::string sent;
        *failed = false;
        for (int i = 0; i < kMaxPieces; ++i) {
            HttpOutputChunk* piece = m_download.NextPiece(failed);
            if (!piece)
                return sent;
            EXPECT_TRUE(m_download.IsStreamPiece(piece));
            sent.append(piece->data, piece->length);
        }
        ADD_FAILURE() << "the download did not end";
        return sent;
    }

    test_support::TempDir m_dir;
    std::string m_path;
    CHtmlObject m_object;
    HttpOutputList m_output;
    CWebDownload m_download;
};

TEST_F(WebDownloadFileTest, TheFileGoesOutInChunksReadAsTextThenTheEndMarker)
{
    // CR LF arrives as LF; a lone CR stays; the first chunk is full.
    std::string content = "one\r\ntwo\rthree\r\n" + std::string(CWebDownload::kChunkDataSize, 'x') + "end\r\n";
    ASSERT_NO_FATAL_FAILURE(Answer(content));
    ASSERT_TRUE(m_download.Prepare(m_output, &m_object));
    // The stream piece left the answer; the header stays.
    ASSERT_NE(m_output.First(), nullptr);
    EXPECT_EQ(m_output.First()->next, nullptr);

    bool failed = true;
    std::string sent = Pieces(&failed);
    EXPECT_FALSE(failed);
    std::string text = "one\ntwo\rthree\n" + std::string(CWebDownload::kChunkDataSize, 'x') + "end\n";
    std::string first = text.substr(0, CWebDownload::kChunkDataSize);
    std::string rest = text.substr(CWebDownload::kChunkDataSize);
    char restSize[16];
    snprintf(restSize, sizeof restSize, "%06zX", rest.size());
    EXPECT_EQ(sent, "001FFA\r\n" + first + "\r\n" + restSize + "\r\n" + rest + "\r\n" + "0\r\n\r\n");
    // Once the end marker went out there is nothing more.
    EXPECT_EQ(m_download.NextPiece(&failed), nullptr);
    EXPECT_FALSE(failed);
}

TEST_F(WebDownloadFileTest, AnEmptyFileIsTheEndMarkerAlone)
{
    ASSERT_NO_FATAL_FAILURE(Answer(""));
    ASSERT_TRUE(m_download.Prepare(m_output, &m_object));
    bool failed = true;
    EXPECT_EQ(Pieces(&failed), "0\r\n\r\n");
    EXPECT_FALSE(failed);
}

TEST_F(WebDownloadFileTest, AFileGoneAfterTheHeaderFailsWithoutTheEndMarker)
{
    ASSERT_NO_FATAL_FAILURE(Answer("some log lines\n"));
    ASSERT_TRUE(m_download.Prepare(m_output, &m_object));
    ASSERT_EQ(remove(m_path.c_str()), 0);
    bool failed = false;
    EXPECT_EQ(m_download.NextPiece(&failed), nullptr);
    EXPECT_TRUE(failed);
}

TEST_F(WebDownloadFileTest, NoStreamPieceOrOneTooSmallIsNoDownload)
{
    ASSERT_NO_FATAL_FAILURE(Answer("text\n", CHtmlObject::kStreamPieceSize - 2));
    EXPECT_FALSE(m_download.Prepare(m_output, &m_object));
    bool failed = false;
    EXPECT_EQ(m_download.NextPiece(&failed), nullptr);
    EXPECT_FALSE(failed);

    HttpOutputList headerOnly;
    auto* header = new HttpOutputChunk();
    ASSERT_TRUE(header->Assign("HTTP/1.1 200 OK\r\n\r\n", 19, 1));
    headerOnly.Append(header);
    EXPECT_FALSE(m_download.Prepare(headerOnly, &m_object));
    EXPECT_FALSE(m_download.Prepare(m_output, nullptr));
}

}  // namespace
