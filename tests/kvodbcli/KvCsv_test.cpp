/*
 * Loads CSV text into a small table over an open database and compares what comes back out. The
 * fixture sets up a new server and database for each test, and its Load and Dump helpers turn
 * strings into streams and back, so a test can state both sides as text. One test covers the
 * accepted forms; the other feeds bad input and expects the table to stay unchanged after each
 * failure.
 */
#include "kvodbcli/admin/KvCsv.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kvodbcli/KvodbError.h"
#include "support/TempServer.h"

using namespace kvodb;

namespace {

class KvCsvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // There is a single table, so index 0 in Load and Dump means t. A c 16 field holds 15
        // characters, which the too-long cases rely on.
        server.CreateDatabase("database D 30\ntable t\nfield id l unique\nfield txt c 16\nfield ch c 1\n");
        db = Database::Open(server.DatabasePath("D"), 1000);
    }
    int64_t Load(const std::string& csv, bool replace = false)
    {
        std::istringstream in(csv);
        return LoadCsv(*db, 0, in, "in.csv", replace);
    }
    std::string Dump()
    {
        std::ostringstream out;
        (void)DumpCsv(*db, 0, out);
        return out.str();
    }

    // Members are destroyed in reverse order, so db goes before the server it is connected to;
    // keep this order.
    kvotest::TempServer server { kvotest::TempServer::Contents::Bare };
    std::unique_ptr<Database> db;
};

TEST_F(KvCsvTest, QuotingLineEndsAndBytesRoundTrip)
{
    // The blank line adds no record and the line break inside quotes does not end one, hence 4.
    EXPECT_EQ(Load("\xEF\xBB\xBFID,TXT,CH\r\n1,\"a,b\",x\r\n2,\"say "
                   "\"\"hi\"\"\",0x07\r\n\r\n3,\"two\nlines\",\n4, lead,\",\"\n"),
        4);
    // Quotes return only where the text needs them, as for a leading space, and a zero ch is
    // written as an empty field.
    const std::string dumped
        = "ID,TXT,CH\n1,\"a,b\",x\n2,\"say \"\"hi\"\"\",0x07\n3,\"two\nlines\",\n4,\" lead\",\",\"\n";
    EXPECT_EQ(Dump(), dumped);
    // The dump reads back to the same records.
    EXPECT_EQ(Load(dumped, true), 4);
    EXPECT_EQ(Dump(), dumped);
    // A header may name some fields in any order; the others stay zero.
    EXPECT_EQ(Load("txt,id\nonly,5\n"), 1);
    EXPECT_NE(Dump().find("5,only,\n"), std::string::npos);
}

TEST_F(KvCsvTest, ErrorsNameTheLineAndAddNothing)
{
    ASSERT_EQ(Load("ID,TXT\n1,one\n"), 1);
    const std::string before = Dump();
    struct Case {
        // A std::string keeps the NUL bytes in some inputs; a char pointer would end at the first.
        std::string csv;
        const char* message;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        { "", "in.csv: no header line" },
        { "ID,NOPE\n", "in.csv:1: table T has no field \"NOPE\"" },
        { "ID,id\n", "in.csv:1: field id is named twice" },
        { "ID,TXT\n2,two\n3\n", "in.csv:3: 1 fields, the header has 2" },
        { "ID,TXT\n2,\"two\"x\n", "in.csv:2: text after a closing quote" },
        { "ID,TXT\n2,tw\"o\n", "in.csv:2: a quote inside an unquoted field" },
        { "ID,TXT\n2,\"open\n", "in.csv:2: a quoted field is not closed" },
        { "ID,TXT\n2,this text is far too long\n",
            "in.csv:2: field TXT: \"this text is far too long\": longer than 15" },
        { "ID,CH\n2,xy\n", "in.csv:2: field CH: \"xy\": one character, or 0xHH, expected" },
        { "ID\n2\n3\n1\n", "in.csv:4: a unique key exists already" },
        // Bytes that would cut a message short or garble a terminal are shown escaped.
        { "ID,TXT\n2,a\0b\x1b[2Jcdefghijklmnop\n"s,
            "in.csv:2: field TXT: \"a\\x00b\\x1b[2Jcdefghijklmnop\": longer than 15" },
        { "ID,\x01X\n"s, "in.csv:1: table T has no field \"\\x01X\"" },
        // Bounded input: a binary header is refused at once, an endless record at the limit.
        { std::string(100000, '\0'), "in.csv:1: not CSV text (a NUL byte in the header line)" },
        { "ID,TXT\n2,\"" + std::string(kMaxCsvRecordBytes, 'a') + "\"\n",
            "in.csv:2: a record longer than 1048576 bytes" },
    };
    for (const Case& c : cases) {
        try {
            (void)Load(c.csv);
            ADD_FAILURE() << "accepted: " << c.csv.substr(0, 60);
        } catch (const KvodbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.csv.substr(
                0, 60) << "\n" << std::string(e.what()).substr(0, 300);
        }
        // Checked after each case because some fail late: in "ID\n2\n3\n1\n" records 2 and 3 are
        // good and only the third collides with the stored 1.
        EXPECT_EQ(Dump(), before) << c.csv.substr(0, 60);
    }
    // --replace is part of the same transaction: a failing load keeps the old records.
    EXPECT_THROW((void)Load("ID\n7\n7\n", true), KvodbError);
    EXPECT_EQ(Dump(), before);
}

} // namespace
