#pragma once
// The ccTalk component on a thread of its own. Database calls, printing and
// page requests on the GUI thread can block it for seconds while coins keep
// coming, and an acceptor buffers only five events: polling and the serial
// line therefore never wait on the GUI thread.
//
// The GUI thread hands the component its work in order (post) or waits for
// a short answer (run); the component's events are sent back to the GUI
// thread by its owner (queued, in order). Work runs one job at a time: a
// job that waits inside the component (switching bill polling off) keeps
// handling received bytes and timer ticks, but the next job starts only
// when it has returned.

#include "cctalk/cctalk.h"

#include <QObject>
#include <QThread>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kiostar {

class AcceptorLink {
public:
    using Job = std::function<void(cctalk::TCCTalk&)>;
    using Factory = std::function<std::unique_ptr<cctalk::TCCTalk>(cctalk::TimerService& timers)>;

    /// Starts the link's thread and makes the component there with @p make
    /// (its line and timers must be made on that thread).
    explicit AcceptorLink(const Factory& make);
    /// Keeps @p cc on the calling thread: jobs run at once (no thread).
    explicit AcceptorLink(std::unique_ptr<cctalk::TCCTalk> cc);
    /// Ends the component on its thread, then the thread.
    ~AcceptorLink();
    AcceptorLink(const AcceptorLink&) = delete;
    AcceptorLink& operator=(const AcceptorLink&) = delete;

    bool threaded() const { return context_ != nullptr; }
    /// Queues @p job; jobs run in the order they were posted. An exception
    /// from a posted job is logged.
    void post(Job job);
    /// Runs @p job after every job posted before it and waits for it; its
    /// exception is thrown here.
    void run(const Job& job);
    /// Whether the calling thread is the component's.
    bool onLinkThread() const;

private:
    void drain();

    std::unique_ptr<cctalk::TCCTalk> cc_;
    std::unique_ptr<cctalk::TimerService> timers_;
    QThread thread_;
    QObject* context_ = nullptr; // lives on thread_
    std::mutex mutex_;
    std::deque<Job> jobs_;
    bool draining_ = false; // on thread_ only
};

} // namespace kiostar
