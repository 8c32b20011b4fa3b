/*
 * Runs a ccTalk component and hands it jobs, either on a dedicated "ccTalk" QThread or, when built
 * from a ready component, directly on the caller's thread. The factory constructor starts the
 * thread and builds the timer service and component there, then blocks until that has finished.
 * post queues a job under the mutex and asks the thread to drain the queue. run does the same but
 * waits for the job and rethrows its exception. The destructor releases the component and timers
 * on their own thread before stopping it.
 */
#include "kiostar/program/acceptor_link.h"

#include "cctalk/qt_line.h"

#include "kv/log.h"

#include <exception>
#include <future>

namespace kiostar {

AcceptorLink::AcceptorLink(const Factory& make)
{
    thread_.setObjectName(QStringLiteral("ccTalk"));
    thread_.start();
    context_ = new QObject;
    context_->moveToThread(&thread_);
    std::promise<void> made;
    // The lambda captures the promise and the factory by reference; the wait at the end keeps both
    // alive until it has run, and get() rethrows anything make threw to the constructor's caller.
    QMetaObject::invokeMethod(context_, [&] {
        try {
            timers_ = std::make_unique<cctalk::QtTimerService>();
            cc_ = make(*timers_);
            made.set_value();
        } catch (...) {
            made.set_exception(std::current_exception());
        }
    }, Qt::QueuedConnection);
    made.get_future().get();
}

AcceptorLink::AcceptorLink(std::unique_ptr<cctalk::TCCTalk> cc)
    : cc_(std::move(cc))
{
}

// In the inline mode the component belongs to the caller's thread and is released here directly.
AcceptorLink::~AcceptorLink()
{
    if (!threaded()) {
        cc_.reset();
        return;
    }
    try {
        // Errors are swallowed so the thread is still stopped and context_ deleted even if the
        // teardown job fails.
        run([this](cctalk::TCCTalk&) {
            // The component closes its port and stops its timers on the
            // thread they belong to.
            cc_.reset();
            timers_.reset();
        });
    } catch (...) {
    }
    thread_.quit();
    thread_.wait();
    delete context_;
}

// Counts as true in the inline mode too, so run calls the job directly and never waits on a thread
// that is itself.
bool AcceptorLink::onLinkThread() const
{
    return !threaded() || QThread::currentThread() == &thread_;
}

void AcceptorLink::post(Job job)
{
    if (!threaded()) {
        job(*cc_);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    // Each post queues one drain call; one drain empties the whole queue, so later calls may find
    // nothing left to do.
    QMetaObject::invokeMethod(context_, [this] { drain(); }, Qt::QueuedConnection);
}

// From the link thread the job runs at once, skipped if the component is gone. From any other
// thread it is wrapped, posted behind earlier jobs, and this call blocks until it has run; get()
// rethrows its exception here.
void AcceptorLink::run(const Job& job)
{
    if (onLinkThread()) {
        if (cc_)
            job(*cc_);
        return;
    }
    // Shared, so the promise lives as long as the queued copy of the job, even after this frame
    // waits on it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    post([job, done](cctalk::TCCTalk& cc) {
        try {
            job(cc);
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    result.get();
}

void AcceptorLink::drain()
{
    // A job that waits inside the component runs a nested event loop; the
    // jobs queued meanwhile wait for it to return.
    if (draining_)
        return;
    draining_ = true;
    // Each job is taken out under the lock but run outside it, so post can add jobs while one
    // runs; errors are logged rather than passed on, and jobs queued after the component is
    // released are dropped.
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (jobs_.empty())
                break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        if (!cc_)
            continue;
        try {
            job(*cc_);
        } catch (const std::exception& e) {
            kv::log::error(std::string("Acceptors: ") + e.what());
        } catch (...) {
            kv::log::error("Acceptors: unknown error on the serial line's thread");
        }
    }
    draining_ = false;
}

} // namespace kiostar
