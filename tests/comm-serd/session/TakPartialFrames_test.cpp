// The account of incomplete frames across sessions: within the bound every session reads; past
// it, the sessions whose frames miss the most pause and the others read on, so that what the
// frames hold stays within the bound and frames still complete; room that comes back resumes
// the paused, least missing first.

#include "comm-serd/session/TakPartialFrames.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Sessions in one account, with what each was last told.
class Sessions {
public:
    explicit Sessions(uint64_t maxBytes) : account(std::make_shared<TakPartialFrames>(maxBytes)) {}

    TakPartialFrames::Entry& add(const std::string& name) {
        paused[name] = false;
        entries.emplace(name, account->enter([this, name](bool pause) {
            EXPECT_NE(paused[name], pause) << name << " told what it already was";
            paused[name] = pause;
            ++calls;
        }));
        return entries.at(name);
    }
    // The sessions still in the account that were last told to pause.
    std::vector<std::string> pausedNames() const {
        std::vector<std::string> names;
        for (const auto& [name, p] : paused) {
            auto entry = entries.find(name);
            if (p && entry != entries.end() && entry->second) names.push_back(name);
        }
        return names;
    }

    std::shared_ptr<TakPartialFrames> account;
    std::map<std::string, bool> paused;
    std::map<std::string, TakPartialFrames::Entry> entries;
    int calls = 0;
};

using Names = std::vector<std::string>;

}  // namespace

TEST(TakPartialFramesTest, PastTheBoundTheFramesThatMissTheMostPauseUntilThereIsRoom) {
    Sessions s(100);
    auto& a = s.add("a");
    auto& b = s.add("b");
    auto& c = s.add("c");
    auto& d = s.add("d");

    // Frames whose whole lengths fit together: every session reads.
    a.update(10, 40);
    b.update(0, 50);
    EXPECT_EQ(s.pausedNames(), Names{});
    EXPECT_EQ(s.account->heldBytes(), 10u);

    // c's frame would let the frames come to 150: c misses the most (60) and pauses.
    c.update(0, 60);
    EXPECT_EQ(s.pausedNames(), Names{"c"});
    // d's frame misses 10: room for it beside a and b (10 held, 30 + 50 + 10 to come).
    d.update(0, 10);
    EXPECT_EQ(s.pausedNames(), Names{"c"});
    // Reading frames that grow change nothing: their whole lengths were counted.
    a.update(35, 40);
    b.update(49, 50);
    d.update(5, 10);
    EXPECT_EQ(s.pausedNames(), Names{"c"});
    EXPECT_EQ(s.account->pausedCount(), 1u);
    EXPECT_EQ(s.account->heldBytes(), 89u);

    // b completes: 40 held, 5 + 5 to come, c's 60 would make 110: c still waits. a completes
    // too: 5 + 5 + 60 = 70, c reads.
    b.update(0, 0);
    EXPECT_EQ(s.pausedNames(), Names{"c"});
    a.update(0, 0);
    EXPECT_EQ(s.pausedNames(), Names{});
    EXPECT_EQ(s.account->heldBytes(), 5u);
}

TEST(TakPartialFramesTest, APausedSessionThatLeavesOrCompletesGivesItsRoomBack) {
    Sessions s(100);
    auto& big = s.add("big");
    auto& other = s.add("other");
    auto& late = s.add("late");
    big.update(5, 90);
    other.update(0, 100);  // 5 held, 85 + 100 to come: other misses the most
    EXPECT_EQ(s.pausedNames(), Names{"other"});
    // The chunk other was in when it paused completed its frame: it holds nothing, reads again.
    other.update(0, 0);
    EXPECT_EQ(s.pausedNames(), Names{});
    late.update(1, 99);
    EXPECT_EQ(s.pausedNames(), Names{"late"});
    // big's session goes (closed, destroyed): its room is late's, and late is told to read.
    int const calls = s.calls;
    s.entries.erase("big");
    EXPECT_EQ(s.pausedNames(), Names{});
    EXPECT_EQ(s.calls, calls + 1);
    EXPECT_EQ(s.account->heldBytes(), 1u);
    // A paused session that leaves is told nothing: it is gone.
    late.update(90, 99);
    auto& again = s.add("again");
    again.update(0, 80);
    EXPECT_EQ(s.pausedNames(), Names{"again"});
    int const before = s.calls;
    s.entries.at("again").clear();
    EXPECT_EQ(s.calls, before);
    EXPECT_EQ(s.account->pausedCount(), 0u);
    EXPECT_EQ(s.account->heldBytes(), 90u);
}

TEST(TakPartialFramesTest, WhenThePausedHoldMoreThanTheBoundEveryNewFrameWaits) {
    // Frames that went past the bound in the chunk that paused them: nothing can read, small
    // frames included, until room comes back.
    Sessions s(100);
    auto& a = s.add("a");
    auto& b = s.add("b");
    auto& small = s.add("small");
    a.update(60, 100);
    b.update(70, 100);
    EXPECT_EQ(s.pausedNames(), (Names{"a", "b"}));
    small.update(0, 1);
    EXPECT_EQ(s.pausedNames(), (Names{"a", "b", "small"}));
    s.entries.at("b").clear();  // closed at its frame deadline
    // 60 held: small (1) reads, a's 40 fits beside it (60 + 1 + 40 = 101: no, it waits).
    EXPECT_EQ(s.pausedNames(), Names{"a"});
    small.update(0, 0);
    EXPECT_EQ(s.pausedNames(), Names{});
}

// Sessions that each send frames of random lengths in random chunks, only while not paused, as
// the channels do: what the frames hold never passes the bound by more than the chunks read
// into frames that were then paused, and every frame completes.
TEST(TakPartialFramesTest, UnderAnyInterleavingMemoryStaysBoundedAndEveryFrameCompletes) {
    constexpr uint64_t kBound = 1000;
    constexpr uint64_t kMaxFrame = 400;
    constexpr uint64_t kMaxChunk = 50;
    constexpr int kSessions = 20;
    constexpr int kFrames = 2000;
    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto account = std::make_shared<TakPartialFrames>(kBound);
        struct Sender {
            TakPartialFrames::Entry entry;
            bool paused = false;
            uint64_t announced = 0;  // 0: between frames
            uint64_t held = 0;
        };
        std::vector<Sender> senders(kSessions);
        for (auto& sender : senders) {
            Sender* const self = &sender;
            sender.entry = account->enter([self](bool pause) { self->paused = pause; });
        }
        int completed = 0;
        int steps = 0;
        while (completed < kFrames) {
            ASSERT_LT(++steps, 100 * kFrames) << "frames stopped completing";
            Sender& sender = senders[rng() % kSessions];
            if (sender.paused) continue;
            // One chunk: the rest of a frame, or the start of the next.
            if (sender.announced == 0) sender.announced = 1 + rng() % kMaxFrame;
            uint64_t const chunk = 1 + rng() % kMaxChunk;
            sender.held = std::min(sender.announced, sender.held + chunk);
            if (sender.held == sender.announced) {
                ++completed;
                sender.announced = sender.held = 0;
            }
            sender.entry.update(sender.held, sender.announced);
            uint64_t held = 0;
            for (const auto& other : senders) held += other.held;
            ASSERT_EQ(account->heldBytes(), held);
            ASSERT_LE(held, kBound + kSessions * kMaxChunk);
        }
    }
}
