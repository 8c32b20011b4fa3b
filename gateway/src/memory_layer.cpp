/*
 * Simulates the packet layer in memory under one mutex, so the engine's thread and a test's thread
 * can both call it. Test code injects frames per adapter: an adapter in intercept mode queues them
 * for readPacket and signals its event, while any other adapter records them as passed through.
 * Frames the engine sends are counted, and are also captured when capture is on. A head frame
 * injected with parts carries those parts to readPacket, which keeps them until readSegments puts
 * them at the front of the queue.
 */
#include "memory_layer.h"

namespace quorlen {

AdapterHandle MemoryPacketLayer::addAdapter(const Mac& mac, const std::string& name)
{
    std::lock_guard lock(mutex_);
    Adapter a;
    // Adapters are never removed, so handles stay unique and follow the order of adding: the first
    // adapter gets 0x1000, the second 0x1001.
    a.info.handle = 0x1000 + adapters_.size();
    a.info.mac = mac;
    a.info.name = name;
    adapters_.push_back(std::move(a));
    return adapters_.back().info.handle;
}

void MemoryPacketLayer::setFailures(const Failures& f)
{
    std::lock_guard lock(mutex_);
    failures_ = f;
}

// A linear scan that returns null for an unknown handle; every caller checks for null.
MemoryPacketLayer::Adapter* MemoryPacketLayer::find(AdapterHandle h)
{
    for (auto& a : adapters_)
        if (a.info.handle == h)
            return &a;
    return nullptr;
}

const MemoryPacketLayer::Adapter* MemoryPacketLayer::find(AdapterHandle h) const
{
    for (auto& a : adapters_)
        if (a.info.handle == h)
            return &a;
    return nullptr;
}

namespace {

// Segments stay at the default of 1 and wireLength at 0 unless the caller sets them.
MemoryPacketLayer::Frame frameOf(AdapterHandle adapter, uint32_t direction, std::vector<uint8_t> bytes)
{
    MemoryPacketLayer::Frame f;
    f.adapter = adapter;
    f.direction = direction;
    f.bytes = std::move(bytes);
    return f;
}

MemoryPacketLayer::Frame sentFrame(AdapterHandle adapter, const PacketBuffer& buffer)
{
    // Copies exactly buffer.length bytes, plus the head fields, so tests see what the engine
    // handed over.
    auto f = frameOf(adapter, buffer.direction, std::vector<uint8_t>(buffer.frame, buffer.frame + buffer.length));
    f.segments = buffer.segments;
    f.wireLength = buffer.wireLength;
    return f;
}

} // namespace

void MemoryPacketLayer::inject(AdapterHandle adapter, uint32_t direction, const uint8_t* bytes,
                               size_t length)
{
    std::lock_guard lock(mutex_);
    Adapter* a = find(adapter);
    // Like a card with receive offloads off, the layer never delivers a
    // frame larger than the buffer.
    if (!a || length > kMaxFrame)
        return;
    enqueue(*a, frameOf(adapter, direction, std::vector<uint8_t>(bytes, bytes + length)));
}

void MemoryPacketLayer::enqueue(Adapter& a, Frame f)
{
    if (a.mode == kModeIntercept) {
        // Signalled when the queue fills from empty; the reader drains it
        // (or signals itself again when it stops early).
        const bool wasEmpty = a.queue.empty();
        a.queue.push_back(std::move(f));
        if (a.event && wasEmpty)
            a.event->set();
    } else {
        passed_.push_back(std::move(f));
    }
}

void MemoryPacketLayer::injectHead(AdapterHandle adapter, uint32_t direction, const std::vector<uint8_t>& head,
                                   std::vector<std::vector<uint8_t>> parts)
{
    std::lock_guard lock(mutex_);
    Adapter* a = find(adapter);
    // A head needs at least two parts; a single part would just be an ordinary frame.
    if (!a || head.size() > kMaxFrame || parts.size() < 2)
        return;
    Frame f = frameOf(adapter, direction, head);
    f.segments = static_cast<uint32_t>(parts.size());
    // wireLength is the sum of the parts: parts of 1500 and 700 bytes give 2 segments and a
    // wireLength of 2200.
    for (const auto& part : parts)
        f.wireLength += static_cast<uint32_t>(part.size());
    f.parts = std::move(parts);
    enqueue(*a, std::move(f));
}

size_t MemoryPacketLayer::segmentRequests() const
{
    std::lock_guard lock(mutex_);
    return segmentRequests_;
}

void MemoryPacketLayer::readSegments(AdapterHandle adapter, const PacketBuffer& head)
{
    std::lock_guard lock(mutex_);
    Adapter* a = find(adapter);
    // Only the head read last can be expanded, and only in its own direction; any other call
    // changes nothing and is not counted.
    if (!a || a->lastParts.empty() || head.direction != a->lastDirection)
        return;
    ++segmentRequests_;
    // Pushing in reverse to the front leaves the parts in their original order, ahead of frames
    // already waiting. The event is not signalled.
    for (auto part = a->lastParts.rbegin(); part != a->lastParts.rend(); ++part)
        a->queue.push_front(frameOf(adapter, a->lastDirection, std::move(*part)));
    // Clearing makes a second request for the same head a no-op.
    a->lastParts.clear();
}

std::vector<MemoryPacketLayer::Frame> MemoryPacketLayer::sentOut() const
{
    std::lock_guard lock(mutex_);
    return out_;
}

std::vector<MemoryPacketLayer::Frame> MemoryPacketLayer::sentUp() const
{
    std::lock_guard lock(mutex_);
    return up_;
}

std::vector<MemoryPacketLayer::Frame> MemoryPacketLayer::passedThrough() const
{
    std::lock_guard lock(mutex_);
    return passed_;
}

size_t MemoryPacketLayer::sentCount() const
{
    std::lock_guard lock(mutex_);
    return sent_;
}

size_t MemoryPacketLayer::pendingCount() const
{
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (auto& a : adapters_)
        n += a.queue.size();
    return n;
}

// Adapter queues, mode histories and segmentRequests are left as they are.
void MemoryPacketLayer::clearCaptures()
{
    std::lock_guard lock(mutex_);
    out_.clear();
    up_.clear();
    passed_.clear();
    sent_ = 0;
}

std::vector<uint32_t> MemoryPacketLayer::modeHistory(AdapterHandle adapter) const
{
    std::lock_guard lock(mutex_);
    const Adapter* a = find(adapter);
    return a ? a->modes : std::vector<uint32_t>{};
}

uint32_t MemoryPacketLayer::mode(AdapterHandle adapter) const
{
    std::lock_guard lock(mutex_);
    const Adapter* a = find(adapter);
    return a ? a->mode : kModePass;
}

bool MemoryPacketLayer::hasEvent(AdapterHandle adapter) const
{
    std::lock_guard lock(mutex_);
    const Adapter* a = find(adapter);
    return a && a->event;
}

void MemoryPacketLayer::setCapture(bool on)
{
    std::lock_guard lock(mutex_);
    capture_ = on;
}

bool MemoryPacketLayer::isDriverLoaded()
{
    std::lock_guard lock(mutex_);
    return !failures_.driverMissing;
}

bool MemoryPacketLayer::getAdapters(std::vector<AdapterInfo>& out)
{
    std::lock_guard lock(mutex_);
    if (failures_.adapterList)
        return false;
    // The output is cleared only on success; it keeps at most kMaxAdapters entries, in the order
    // the adapters were added.
    out.clear();
    for (auto& a : adapters_)
        if (out.size() < kMaxAdapters)
            out.push_back(a.info);
    return true;
}

bool MemoryPacketLayer::setPacketEvent(AdapterHandle adapter, PacketEvent* event)
{
    std::lock_guard lock(mutex_);
    Adapter* a = find(adapter);
    // Detaching with a null event succeeds even while setEvent failures are switched on.
    if (!a || (event && failures_.setEvent))
        return false;
    a->event = event;
    // enqueue signals only on the change from empty, so frames already queued need this signal or
    // the reader would never wake for them.
    if (event && !a->queue.empty())
        event->set();
    return true;
}

bool MemoryPacketLayer::setAdapterMode(AdapterHandle adapter, uint32_t mode)
{
    std::lock_guard lock(mutex_);
    Adapter* a = find(adapter);
    if (!a || failures_.setMode)
        return false;
    // Every successful call is recorded, including repeats of the current mode.
    a->mode = mode;
    a->modes.push_back(mode);
    if (mode == kModePass) {
        // Frames still held pass as usual once interception ends.
        for (auto& f : a->queue)
            passed_.push_back(std::move(f));
        a->queue.clear();
    }
    return true;
}

bool MemoryPacketLayer::readPacket(AdapterHandle adapter, PacketBuffer& buffer)
{
    std::lock_guard lock(mutex_);
    Adapter* a = find(adapter);
    if (!a || a->queue.empty())
        return false;
    Frame& f = a->queue.front();
    std::memcpy(buffer.frame, f.bytes.data(), f.bytes.size());
    buffer.length = static_cast<uint32_t>(f.bytes.size());
    buffer.direction = f.direction;
    buffer.segments = f.segments;
    buffer.wireLength = f.wireLength;
    // Parts of an earlier head that were never requested are replaced here.
    a->lastParts = std::move(f.parts);
    a->lastDirection = f.direction;
    a->queue.pop_front();
    return true;
}

bool MemoryPacketLayer::sendToAdapter(AdapterHandle adapter, const PacketBuffer& buffer)
{
    std::lock_guard lock(mutex_);
    // Sends are counted even with capture off, and they never fail.
    ++sent_;
    if (capture_)
        out_.push_back(sentFrame(adapter, buffer));
    return true;
}

bool MemoryPacketLayer::sendToStack(AdapterHandle adapter, const PacketBuffer& buffer)
{
    std::lock_guard lock(mutex_);
    ++sent_;
    if (capture_)
        up_.push_back(sentFrame(adapter, buffer));
    return true;
}

} // namespace quorlen
