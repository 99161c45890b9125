/*
 * Drives RdmExtPackage against a fake client library and checks what it sends, holds and throws. A
 * test queues replies or sets a result code, calls the package, then reads the recorded calls and
 * the package's data and length. Queued replies are used up in order, one for each call that
 * reaches the library. The package opens in its constructor and closes in its destructor, so
 * checks on closing stand after the scope that holds it.
 */
#include "KvoCliStl/RdmExtPackage.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "KvoCliStl/DbDescError.h"
#include "support/FakeClientLib.h"

using kvotest::Bytes;
using kvotest::FakeClientLib;
using kvotest::FakeReply;

namespace {

constexpr int32_t kHandle = 7;
constexpr const char* kModule = "GenModules/KvoCliStl/RdmExtPackage";

// Copies by length, not up to the first zero, so zero bytes inside an answer are compared too.
// Null data gives an empty string, so a caller that cares must test the pointer itself.
std::string Answer(const RdmExtPackage& p)
{
    return p.data ? std::string(reinterpret_cast<const char*>(p.data), static_cast<std::size_t>(p.length))
                  : std::string();
}

// Runs `action`, which must throw DbDescError; checks code, arguments and place.
void ExpectDbDescError(const std::function<void()>& action, int32_t code, const StrVector& args)
{
    // An exception of another type passes through and fails the test. The failure line after the
    // action is reached just when nothing was thrown.
    try {
        action();
        ADD_FAILURE() << "no exception, expected " << code;
    } catch (const DbDescError& e) {
        EXPECT_EQ(e.GetCode(), code);
        // The casts to the base vector make the comparison run on plain lists of strings, element
        // by element and in order.
        EXPECT_EQ(static_cast<const std::vector<std::string>&>(e.GetArgs()),
            static_cast<const std::vector<std::string>&>(args));
        EXPECT_EQ(e.GetPos().file, kModule);
        EXPECT_EQ(e.GetPos().function, "NULL");
    }
}

class RdmExtPackageTest : public testing::Test {
protected:
    // Declared in the fixture, so it exists before a test's package and is still there when that
    // package's destructor calls the close entry.
    FakeClientLib fake;
};

TEST_F(RdmExtPackageTest, OpensOnConstructionAndClosesOnDestruction)
{
    {
        RdmExtPackage package(kHandle, "ZkProcess");
        EXPECT_EQ(package.data, nullptr);
        EXPECT_EQ(package.length, 0);
        EXPECT_EQ(fake.Sequence(), (std::vector<KvEntry> { KvEntry::OpenExtPackage }));
        EXPECT_EQ(fake.LastCall(KvEntry::OpenExtPackage).Int(0), kHandle);
        EXPECT_EQ(fake.LastCall(KvEntry::OpenExtPackage).Text(1), "ZkProcess");
    }
    // The close entry's code is not looked at.
    EXPECT_EQ(fake.Sequence(), (std::vector<KvEntry> { KvEntry::OpenExtPackage, KvEntry::CloseExtPackage }));
    EXPECT_EQ(fake.LastCall(KvEntry::CloseExtPackage).Int(0), kHandle);
    EXPECT_EQ(fake.LastCall(KvEntry::CloseExtPackage).Text(1), "ZkProcess");
}

TEST_F(RdmExtPackageTest, RefusedOpenThrowsItsCodeAndLeavesNothingToClose)
{
    fake.SetResult(KvEntry::OpenExtPackage, 10045);
    // An object whose constructor throws has no destructor run, so a refused open must not count
    // on the destructor for any clean-up.
    ExpectDbDescError([] { RdmExtPackage package(kHandle, "ZkProcess"); }, 10045, StrVector());
    EXPECT_EQ(fake.CountOf(KvEntry::CloseExtPackage), 0);
}

TEST_F(RdmExtPackageTest, CloseFailureIsIgnored)
{
    fake.SetResult(KvEntry::CloseExtPackage, 10003);
    // The package is destroyed inside the macro's block. A destructor is noexcept by default, so
    // an exception leaving it would end the program; the code 10003 is dropped instead.
    EXPECT_NO_THROW({ RdmExtPackage package(kHandle, "ZkProcess"); });
    EXPECT_EQ(fake.CountOf(KvEntry::CloseExtPackage), 1);
}

TEST_F(RdmExtPackageTest, PassesHandlePackageFunctionAndInput)
{
    RdmExtPackage package(kHandle, "ZkProcess");
    // The zero in the middle shows that the input goes by its length: cut at the zero, it would
    // arrive as "x" alone.
    const char input[] = { 'x', '\0', 'z' };
    fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithBlock("ok"));
    EXPECT_EQ(package.CallExtFnc("fn1", input, 3), 0);
    const kvotest::FakeCall& call = fake.LastCall(KvEntry::CallExtFnc);
    EXPECT_EQ(call.Int(0), kHandle);
    EXPECT_EQ(call.Text(1), "ZkProcess");
    EXPECT_EQ(call.Text(2), "fn1");
    EXPECT_EQ(call.BytesAt(3), std::string("x\0z", 3));
    EXPECT_EQ(call.Int(5), 3) << "the in-out length holds the input length on entry";

    // No input: a null pointer and a length of 0.
    fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithBlock("ok"));
    EXPECT_EQ(package.CallExtFnc("xd16", nullptr, 0), 0);
    EXPECT_TRUE(fake.LastCall(KvEntry::CallExtFnc).IsNull(3));
    EXPECT_EQ(fake.LastCall(KvEntry::CallExtFnc).Int(5), 0);
}

TEST_F(RdmExtPackageTest, InputAndLengthMustAgree)
{
    RdmExtPackage package(kHandle, "ZkProcess");
    const char input[] = "abc";
    // A pointer needs a positive length and a null pointer needs 0. These three pairs break that
    // rule in its different ways.
    const std::pair<const void*, int32_t> cases[] = { { input, 0 }, { input, -3 }, { nullptr, 3 } };
    for (const auto& [bytes, length] : cases) {
        // The init captures make ordinary variables of the two names, since C++17 does not let a
        // lambda capture structured bindings.
        ExpectDbDescError([&, bytes = bytes, length = length] { package.CallExtFnc("fn", bytes, length); },
            10050, StrVector("RdmExtPackage::CallExtFnc"));
    }
    // The pairs are refused before the library is called, so no reply has to be queued for them.
    EXPECT_EQ(fake.CountOf(KvEntry::CallExtFnc), 0);
}

// What the library answers and what the package then holds or throws.
struct AnswerCase {
    const char* what;
    FakeReply reply;
    std::optional<int32_t> thrown; // the code thrown, with no argument; none: an answer
    Bytes data; // the answer held after a call that did not throw
    // Kept apart from the bytes because Answer gives the same empty string for null data and for
    // an empty answer.
    bool hasData; // data is not null
};

TEST_F(RdmExtPackageTest, AnswersCodesAndLengths)
{
    // The codes are tried on both sides of the limits: 1999 is an answer and 2000 throws, 9999 is
    // an answer and 10000 throws, 10073 throws and 10074 is an answer. Codes that count as answers
    // are not passed on: the call returns 0 for each of them. The last case sets the length after
    // the block, so the reply has a pointer together with length -1.
    const AnswerCase cases[] = {
        { "plain answer", FakeReply().WithBlock("abcd"), std::nullopt, "abcd", true },
        { "code 1 with four bytes is an answer", FakeReply().WithCode(1).WithBlock("\x10\x20\x30\x40"),
            std::nullopt, "\x10\x20\x30\x40", true },
        { "1999 is an answer", FakeReply().WithCode(1999).WithBlock("a"), std::nullopt, "a", true },
        { "9999 is an answer", FakeReply().WithCode(9999).WithBlock("a"), std::nullopt, "a", true },
        { "10074 is an answer", FakeReply().WithCode(10074).WithBlock("a"), std::nullopt, "a", true },
        { "negative code is an answer", FakeReply().WithCode(-1).WithBlock("a"), std::nullopt, "a", true },
        { "pointer with length 0", FakeReply().WithBlock(""), std::nullopt, "", false },
        { "length without pointer: zero-filled", FakeReply().WithLength(3), std::nullopt,
            std::string(3, '\0'), true },
        { "neither pointer nor length", FakeReply().WithLength(0), std::nullopt, "", false },
        { "10000", FakeReply().WithCode(10000), 10000, "", false },
        { "10002 with a block", FakeReply().WithCode(10002).WithBlock("xy"), 10002, "", false },
        { "10073", FakeReply().WithCode(10073), 10073, "", false },
        { "2000", FakeReply().WithCode(2000), 2000, "", false },
        { "2045", FakeReply().WithCode(2045).WithBlock("z"), 2045, "", false },
        { "negative length: no area", FakeReply().WithBlock("abc").WithLength(-1), 10016, "", false },
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        {
            RdmExtPackage package(kHandle, "ZkProcess");
            fake.QueueReply(KvEntry::CallExtFnc, c.reply);
            // Drops the recorded open call and the calls of earlier cases, because the fake serves
            // the whole loop and the FreePtr count below is for one case.
            fake.ClearCalls();
            if (c.thrown) {
                ExpectDbDescError([&] { package.CallExtFnc("fn", nullptr, 0); }, *c.thrown, StrVector());
            } else {
                EXPECT_EQ(package.CallExtFnc("fn", nullptr, 0), 0);
                EXPECT_EQ(package.data != nullptr, c.hasData);
                EXPECT_EQ(Answer(package), c.data);
                EXPECT_EQ(package.length, static_cast<int32_t>(c.data.size()));
            }
            // Every block the library handed out went back, once.
            EXPECT_EQ(fake.CountOf(KvEntry::FreePtr), c.reply.block ? 1 : 0);
            // Holds after a throw too: the blocks that come with codes 10002 and 2045 and with the
            // negative length are given back as well.
            EXPECT_EQ(fake.OpenBlocks(), 0);
        }
    }
}

TEST_F(RdmExtPackageTest, SecondAnswerReplacesTheFirst)
{
    RdmExtPackage package(kHandle, "ZkProcess");
    fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithBlock("first answer"));
    fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithBlock("2nd"));
    fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithBlock(""));
    ASSERT_EQ(package.CallExtFnc("fn", nullptr, 0), 0);
    EXPECT_EQ(Answer(package), "first answer");
    ASSERT_EQ(package.CallExtFnc("fn", nullptr, 0), 0);
    EXPECT_EQ(Answer(package), "2nd");
    // The length follows the new answer, down from 12 to 3, so no tail of the first one can be
    // read.
    EXPECT_EQ(package.length, 3);
    ASSERT_EQ(package.CallExtFnc("fn", nullptr, 0), 0);
    // An empty answer is a success that clears the held data. The caller does not see "2nd" again.
    EXPECT_EQ(package.data, nullptr);
    EXPECT_EQ(package.length, 0);
}

TEST_F(RdmExtPackageTest, FailedCallKeepsThePreviousAnswer)
{
    RdmExtPackage package(kHandle, "ZkProcess");
    fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithBlock("kept"));
    fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithCode(10002));
    ASSERT_EQ(package.CallExtFnc("fn", nullptr, 0), 0);
    ExpectDbDescError([&] { package.CallExtFnc("fn", nullptr, 0); }, 10002, StrVector());
    // The reply's code is judged before the held answer is replaced, so a caller that catches the
    // error can still read the old bytes.
    EXPECT_EQ(Answer(package), "kept");
}

TEST_F(RdmExtPackageTest, MissingEntries)
{
    fake.Remove(KvEntry::OpenExtPackage);
    ExpectDbDescError(
        [] { RdmExtPackage package(kHandle, "ZkProcess"); }, 10038, StrVector("pfOpenExtPackage"));
    // The missing entry is found before anything is called, so the fake has recorded nothing.
    EXPECT_TRUE(fake.Calls().empty());
    fake.Restore(KvEntry::OpenExtPackage);

    {
        RdmExtPackage package(kHandle, "ZkProcess");
        fake.Remove(KvEntry::CallExtFnc);
        ExpectDbDescError([&] { package.CallExtFnc("fn", nullptr, 0); }, 10038, StrVector("pfCallExtFnc"));
        fake.Restore(KvEntry::CallExtFnc);

        // Without FreePtr the answer is copied, then the missing entry is reported; the
        // library's block cannot be handed back.
        fake.Remove(KvEntry::FreePtr);
        fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithBlock("abcd"));
        ExpectDbDescError([&] { package.CallExtFnc("fn", nullptr, 0); }, 10038, StrVector("pfFreePtr"));
        // This error leaves the new answer in place, unlike one that comes from the reply's code,
        // because the copy is made before FreePtr is looked for.
        EXPECT_EQ(Answer(package), "abcd");
        // Returns how many blocks were still out and forgets them, so the same check further down
        // starts from zero.
        EXPECT_EQ(fake.DropOpenBlocks(), 1);
        // A pointer with length 0 still has to go back, so it needs FreePtr too.
        fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithBlock(""));
        ExpectDbDescError([&] { package.CallExtFnc("fn", nullptr, 0); }, 10038, StrVector("pfFreePtr"));
        EXPECT_EQ(fake.DropOpenBlocks(), 1);
        // No answer pointer: nothing to release, FreePtr is not needed.
        fake.QueueReply(KvEntry::CallExtFnc, FakeReply().WithLength(2));
        // The two bytes are the package's own zero-filled area, so there is nothing of the
        // library's to give back.
        EXPECT_EQ(package.CallExtFnc("fn", nullptr, 0), 0);
        EXPECT_EQ(package.length, 2);
        fake.Restore(KvEntry::FreePtr);

        // Destruction without the close entry throws nothing and closes nothing.
        fake.Remove(KvEntry::CloseExtPackage);
        // Empties the record inside the scope, so whatever is found after it can only come from
        // the destructor.
        fake.ClearCalls();
    }
    EXPECT_TRUE(fake.Calls().empty());
}

} // namespace
