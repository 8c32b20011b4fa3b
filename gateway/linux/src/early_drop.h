#pragma once
// Early drop for the card's receive ring, on the packet thread that reads it.
//
// The ring holds 16,384 frames so that a reader that waits for a core does
// not lose what came meanwhile. A reader that cannot keep up at all (a
// flood of small frames) leaves the ring full instead: every frame, a
// client's acknowledgement as much as the flood's, then waits for the
// whole ring (tens of milliseconds) and the frames that find it full are
// lost, so every TCP stream through the gateway slows down while the flood
// lasts.
//
// In the manner of CoDel, the queue's delay is judged from each frame's
// time in it (when it came, from the ring's stamp, to when it is read), and
// only while more frames wait behind it: a frame read alone from an
// otherwise empty ring stood in no queue, whatever kept the reader (its
// wake-up on a busy machine). The reader is overloaded once frames keep
// coming older than the target and the ring kept turning frames away for
// want of room, in each of two whole intervals; it then drops every frame older
// than the target unread, which costs little next to deciding it, so the
// delay stays near the target for everyone, until no frame came older than
// the target for an interval. A reader that fell behind for a while (it
// waited for a core) and catches up drops nothing, even when the ring
// overflowed while it was away and the catching up takes longer than an
// interval: that is what the ring's length is for, and once it reads again
// the ring has room.
// Frames are only ever dropped, never reordered; a frame without a stamp is
// never dropped.

#include <cstdint>

namespace quorlen {

class EarlyDrop {
public:
    /// Times in the engine's 100-ns units of the monotonic clock.
    static constexpr uint64_t kTarget = 5 * 10'000;     ///< 5 ms
    static constexpr uint64_t kInterval = 100 * 10'000; ///< 100 ms

    /// One frame read from the ring.
    struct Frame {
        uint64_t arrival = 0;    ///< when it came (0: not known)
        uint64_t now = 0;        ///< when it is read
        bool othersWait = false; ///< further frames wait behind it
        bool ringFull = false;   ///< the ring turned frames away for want of room just before it came
    };

    /// True when @p f is dropped. A stamp in the future counts as now.
    bool drop(const Frame& f)
    {
        if (f.arrival == 0)
            return false;
        const bool late = f.othersWait && f.now > f.arrival && f.now - f.arrival >= kTarget;
        if (late) {
            below_ = false;
            if (!above_) {
                above_ = true;
                since_ = f.now;
                full_ = false;
                fullIntervals_ = 0;
            }
            full_ = full_ || f.ringFull;
            if (f.now - since_ >= kInterval) {
                // An interval of late frames is over: did the ring overflow in it?
                fullIntervals_ = full_ ? fullIntervals_ + 1 : 0;
                full_ = false;
                since_ = f.now;
                if (fullIntervals_ >= kFullIntervals)
                    overloaded_ = true;
            }
        } else {
            above_ = false;
            if (!below_) {
                below_ = true;
                since_ = f.now;
            } else if (overloaded_ && f.now - since_ >= kInterval) {
                overloaded_ = false;
            }
        }
        return overloaded_ && late;
    }

    /// True while the reader counts as overloaded.
    bool overloaded() const { return overloaded_; }

private:
    bool above_ = false;      ///< the last frame was older than the target
    bool below_ = false;      ///< the last frame was not
    static constexpr int kFullIntervals = 2;
    bool full_ = false;       ///< the ring turned frames away in the current interval of late frames
    int fullIntervals_ = 0;   ///< intervals of late frames in a row in which it did
    bool overloaded_ = false;
    uint64_t since_ = 0;      ///< when the current interval of late frames, or run of timely ones, began
};

} // namespace quorlen
