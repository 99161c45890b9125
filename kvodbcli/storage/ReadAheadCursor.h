#pragma once

// The cursor of a record store that reads ahead (storage/RecordStore.h): a move that seeks
// fetches the records that follow in its direction as well, and the next moves in that
// direction give them from memory while the store's stamp of the table holds.
//
// Store provides, beside the RecordStore calls ReadById and RecordSize:
//   Batch: ids and packed images of records read ahead, with Clear();
//   Stamp: comparable with ==; what tells whether records read ahead may still be given;
//   bool Navigate(table, key, move, from, limit, Batch&): up to limit records in the move's
//       order, the first the one the move finds;
//   bool TakeStamp(table, Stamp&): the stamp now, false when nothing read now may be given
//       later; bool StampHolds(table, const Stamp&);
//   bool Find(table, key, probe, move, from, StoredRecord&): a seek by key value.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kvodbcli/storage/RecordStore.h"

namespace kvodb {

template <class Store>
class ReadAheadCursor final : public Cursor {
public:
    ReadAheadCursor(Store& db, int table, int key)
        : db_(db)
        , table_(table)
        , key_(key)
        , size_(static_cast<std::size_t>(db.RecordSize(table)))
    {
    }

    bool Move(StoreMove move, StoredRecord& out) override
    {
        const StoredRecord* from = has_ ? &at_ : nullptr;
        if (!from && move == StoreMove::Next)
            move = StoreMove::First;
        if (!from && move == StoreMove::Prev)
            move = StoreMove::Last;
        const bool onward = move == StoreMove::Next || move == StoreMove::Prev;
        const StoreMove direction = move == StoreMove::First ? StoreMove::Next
            : move == StoreMove::Last                        ? StoreMove::Prev
                                                             : move;
        if (onward && direction == direction_ && next_ < ahead_.ids.size() && StillValid()) {
            at_.id = ahead_.ids[next_];
            const uint8_t* p = ahead_.images.data() + next_ * size_;
            at_.data.assign(p, p + size_);
            ++next_;
            out = at_;
            return true;
        }
        // A run of moves in one direction reads further ahead each time it seeks.
        reach_ = onward && direction == direction_ ? std::min<std::size_t>(reach_ * 2, kMaxReach) : 1;
        Drop();
        typename Store::Stamp before;
        const bool stamped = db_.TakeStamp(table_, before);
        if (!db_.Navigate(table_, key_, move, from, stamped ? reach_ : 1, ahead_))
            return false;
        at_.id = ahead_.ids[0];
        at_.data.assign(ahead_.images.begin(), ahead_.images.begin() + static_cast<std::ptrdiff_t>(size_));
        has_ = true;
        // The rest may be given later only when nothing changed between the two stamps.
        typename Store::Stamp after;
        if (stamped && db_.TakeStamp(table_, after) && after == before) {
            stamp_ = before;
            direction_ = direction;
            next_ = 1;
        } else
            Drop();
        out = at_;
        return true;
    }
    bool Seek(const uint8_t* probe, StoreMove move, StoredRecord& out) override
    {
        if (!has_ && move == StoreMove::Next)
            move = StoreMove::First;
        if (!has_ && move != StoreMove::First)
            return false;
        return Took(db_.Find(table_, key_, probe, move, has_ ? &at_ : nullptr, out), out);
    }
    bool Reread(StoredRecord& out) override { return has_ && Took(db_.ReadById(table_, at_.id, out), out); }
    const StoredRecord* Position() const override { return has_ ? &at_ : nullptr; }
    void Place(const StoredRecord& at) override
    {
        at_ = at;
        has_ = true;
        Drop();
    }
    void PlaceAt(int64_t id, const uint8_t* data, std::size_t size) override
    {
        at_.id = id;
        at_.data.assign(data, data + size);
        has_ = true;
        Drop();
    }
    void Forget() override
    {
        has_ = false;
        Drop();
    }
    int Key() const override { return key_; }

private:
    static constexpr std::size_t kMaxReach = 1024;

    void Drop()
    {
        ahead_.Clear();
        next_ = 0;
        direction_ = StoreMove::First; // none
    }
    // The records read ahead are as they were when read (the store's stamp holds).
    bool StillValid()
    {
        if (db_.StampHolds(table_, stamp_))
            return true;
        Drop();
        return false;
    }
    bool Took(bool found, const StoredRecord& out)
    {
        if (found)
            Place(out);
        return found;
    }

    Store& db_;
    int table_;
    int key_;
    std::size_t size_;
    bool has_ = false;
    StoredRecord at_;
    // Records read ahead in direction_ (Next or Prev); ahead_.ids[next_] comes next.
    typename Store::Batch ahead_;
    std::size_t next_ = 0;
    StoreMove direction_ = StoreMove::First;
    std::size_t reach_ = 1;
    typename Store::Stamp stamp_;
};

} // namespace kvodb
