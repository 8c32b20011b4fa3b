/*
 * Runs the gateway engine's life cycle and carries the host's policy calls into it. openEngine
 * builds the engine, routes shaper releases to sendReleasedFrame and starts the shaper, packet and
 * housekeeping threads; closeEngine turns translation off, stops the threads through stopThreads
 * and frees the engine. The packet thread finds the LAN adapter by its MAC, intercepts it and the
 * uplink when one is found, and reads both in turn, passing each frame to frameVerdict. The
 * host-side calls change the client table, lists and settings, each under its own lock, while
 * frames read them. heldAdapter keeps the LAN adapter intercepted from one packet thread to the
 * next, and only closing returns it to pass mode.
 */
#include "engine.h"

#include "nat_control.h"
#include "proxy.h"

#include <algorithm>
#include <optional>

// A null opts.layer falls back to the system's packet layer, and a null opts.uplink falls back to
// the system's uplink for the translation state.
GatewayEngine::GatewayEngine(const uint8_t* mac, uint32_t gatewayAddressN, AccessCallback access,
                             UrlLogCallback urlLog, const Options& opts)
    : internalMac(quorlen::packMac(mac)),
      gatewayAddress(gatewayAddressN),
      accessCallback(access),
      urlLogCallback(urlLog),
      layer(opts.layer ? opts.layer : &quorlen::systemPacketLayer()),
      options(opts),
      shapers(opts.shaperClock),
      natState(std::make_unique<quorlen::NatState>(opts.uplink ? *opts.uplink : quorlen::systemUplink(),
                                                   opts.natClock))
{
}

// Every entry releases both shaper pointers, including entries that share shapers through
// addUserToUser, which took one extra reference for each shaper it shares.
GatewayEngine::~GatewayEngine()
{
    for (auto& bucket : clients)
        for (auto& entry : bucket) {
            shapers.release(entry->toClient);
            shapers.release(entry->fromClient);
        }
}

namespace quorlen {
namespace {

// Set by each engine thread when it starts, so onEngineThread can refuse calls that would have a
// thread wait for its own end.
thread_local const Engine* tlEngine = nullptr;

// The caller holds clientLock. Returns the first entry with the address in its bucket, or null
// when there is none; an address can have more than one entry after addUserToUser.
ClientEntry* firstEntry(Engine& e, uint32_t addressN)
{
    for (auto& entry : e.clients[clientHash(addressN)])
        if (entry->address == addressN)
            return entry.get();
    return nullptr;
}

// Adding a value that is already there and removing one that is absent both change nothing, so add
// never creates a duplicate.
template <class T>
void changeList(std::vector<T>& list, const T& value, bool add)
{
    auto it = std::find(list.begin(), list.end(), value);
    if (add) {
        if (it == list.end())
            list.push_back(value);
    } else if (it != list.end()) {
        list.erase(it);
    }
}

// strnlen stops at the first zero or at max, so the text is never read past max; for example
// "abcdef" with max 3 gives "abc".
std::string cutText(const char* text, size_t max)
{
    return std::string(text, strnlen(text, max));
}

/// Leaves pass mode on an adapter that an earlier packet thread kept
/// intercepted, when this thread cannot take it over: a LAN that nothing
/// reads must pass rather than stall.
void releaseHeldAdapter(Engine& e, std::optional<AdapterHandle>& held)
{
    if (held) {
        e.layer->setAdapterMode(*held, kModePass);
        held.reset();
    }
}

// The buffer's direction field picks the way out: kToAdapter sends the frame to the wire, anything
// else sends it up to the host's stack.
void forwardFrame(Engine& e, AdapterHandle adapter, PacketBuffer& p)
{
    if (p.direction == kToAdapter)
        e.layer->sendToAdapter(adapter, p);
    else
        e.layer->sendToStack(adapter, p);
}

/// Decides a frame that a shaper released and sends it through the LAN
/// adapter; with no packet thread holding the adapter it is dropped.
void sendReleasedFrame(Engine& e, PacketBuffer& p)
{
    // A stored value of 0 means no intercepted adapter, so handle 0 is stored as 1. Each released
    // frame is flushed at once because the shaper hands frames over one at a time.
    const uint64_t adapter = e.internalAdapter.load();
    if (adapter != 0 && filterPacket(e, p)) {
        forwardFrame(e, adapter - 1, p);
        e.layer->flush(adapter - 1);
    }
}

void runPacketThreadBody(Engine& e);

void runPacketThread(Engine& e)
{
    markEngineThread(&e);
    runPacketThreadBody(e);
    // Counted after the body returns, so early returns, where no adapter was found, also count as
    // an end.
    e.packetThreadsEnded.fetch_add(1);
}

void runPacketThreadBody(Engine& e)
{
    PacketLayer& layer = *e.layer;
    auto& held = e.heldAdapter;
    e.externalAddress.store(0);
    layer.packetThreadStarted();

    std::vector<AdapterInfo> adapters;
    // Without a driver or adapters nothing can be read, so a LAN adapter that an earlier thread
    // held is returned to pass mode.
    if (!layer.isDriverLoaded() || !layer.getAdapters(adapters) || adapters.empty())
        return releaseHeldAdapter(e, held);
    const Mac mac = unpackMac(e.internalMac.load());
    std::optional<AdapterHandle> internal;
    // If several adapters carry the MAC, the last one in the list is used.
    for (const auto& a : adapters)
        if (a.mac == mac)
            internal = a.handle;
    if (!internal)
        return releaseHeldAdapter(e, held);
    // When the MAC now names another adapter, the old held one passes and the new one is
    // intercepted below.
    if (held && *held != *internal)
        releaseHeldAdapter(e, held);
    if (!layer.setPacketEvent(*internal, &e.internalEvent))
        return releaseHeldAdapter(e, held);

    // If the buffer cannot be allocated, the event registration is undone before the held adapter
    // is released.
    std::unique_ptr<PacketBuffer> buffer;
    try {
        buffer = std::make_unique<PacketBuffer>();
    } catch (...) {
        layer.setPacketEvent(*internal, nullptr);
        return releaseHeldAdapter(e, held);
    }
    // The handle is published as handle + 1 for sendReleasedFrame before interception starts.
    e.internalAdapter.store(*internal + 1);
    layer.setAdapterMode(*internal, kModeIntercept);
    held = *internal;

    // Slot 1 stays empty, with a null event, unless the uplink could be given its event; every
    // loop below skips an empty slot.
    AdapterHandle handles[2] = {*internal, 0};
    PacketEvent* events[2] = {&e.internalEvent, nullptr};
    // With translation on, the uplink is intercepted too.
    if (auto uplink = discoverUplink(e, adapters, *internal);
        uplink && layer.setPacketEvent(*uplink, &e.externalEvent)) {
        layer.setAdapterMode(*uplink, kModeIntercept);
        handles[1] = *uplink;
        events[1] = &e.externalEvent;
    }
    size_t first = 0;
    // While frames keep coming the thread reads on without sleeping and
    // without asking the events (system calls that would contend with the
    // kernel filling the queues): a sleep and a wake-up for every few frames
    // would cost this thread and the senders more than the frames themselves.
    // After a short quiet time it sleeps until frames wait.
    auto lastFrame = std::chrono::steady_clock::now();
    // Bounded batches, alternating between the adapters, so that a busy LAN
    // cannot starve the uplink or the other way round.
    while (!e.stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        // With the default quietBeforeSleep of 200 µs, the thread polls without asking the events
        // until 200 µs have passed since the last round that read a frame.
        const bool lately = now - lastFrame <= e.options.quietBeforeSleep;
        bool served = false;
        bool read = false;
        // Two turns per round, starting at `first`, so each adapter gets one batch of at most
        // kReadBatch frames.
        for (size_t k = 0; k < 2 && !e.stop.load(); ++k) {
            const size_t i = (first + k) % 2;
            if (!events[i])
                continue;
            // Once quiet, only adapters whose event is set are read. The event is reset before
            // reading, so a frame that arrives during the batch sets it again.
            if (!lately) {
                if (!events[i]->isSet())
                    continue;
                events[i]->reset();
            }
            served = true;
            int n = 0;
            while (n < kReadBatch && !e.stop.load()) {
                // A layer that knows when a frame came says so; others leave it 0.
                buffer->arrival = 0;
                if (!layer.readPacket(handles[i], *buffer))
                    break;
                ++n;
                Verdict verdict = Verdict::Drop;
                // A throwing decision drops only that frame; the thread keeps running.
                try {
                    verdict = frameVerdict(e, *buffer, i == 1);
                } catch (...) {
                    verdict = Verdict::Drop;
                }
                // Drop leaves the frame unsent. Segments makes the layer hand over the head's
                // segments one by one.
                if (verdict == Verdict::Forward)
                    forwardFrame(e, handles[i], *buffer);
                else if (verdict == Verdict::Segments)
                    layer.readSegments(handles[i], *buffer);
            }
            // The batch's frames for the wire leave together.
            layer.flush(handles[i]);
            read = read || n > 0;
            if (n == kReadBatch)
                events[i]->set(); // more may wait: come back after the other adapter
        }
        // The other adapter goes first in the next round.
        first ^= 1;
        // A round that read frames renews the quiet timer. A round with set events that read
        // nothing loops again. Only a quiet round with no set event blocks until an event is set,
        // and stopPacketThread sets internalEvent to end that wait.
        if (read) {
            lastFrame = now;
        } else if (!served && !e.stop.load()) {
            PacketEvent::waitAny(events, 2);
            lastFrame = std::chrono::steady_clock::now();
        }
    }

    // Cleared first so that frames released by the shaper from now on are dropped. The uplink is
    // returned to pass mode; the LAN adapter is kept intercepted below unless the engine is
    // closing.
    e.internalAdapter.store(0);
    layer.setPacketEvent(*internal, nullptr);
    if (events[1]) {
        layer.setPacketEvent(handles[1], nullptr);
        layer.setAdapterMode(handles[1], kModePass);
    }
    // A restart keeps the LAN adapter intercepted: frames wait for the next
    // thread instead of passing unfiltered. Only closing lets them pass.
    if (e.closing.load())
        releaseHeldAdapter(e, held);
}

void runHousekeepingThread(Engine& e)
{
    markEngineThread(&e);
    // The lock is dropped during each pass and taken again only for the timed wait, which ends
    // early once closing is set.
    std::unique_lock lock(e.housekeepingMutex);
    while (!e.closing.load()) {
        lock.unlock();
        // A failing pass is ignored; the next one runs after the period.
        try {
            housekeepingPass(e);
        } catch (...) {
        }
        lock.lock();
        e.housekeepingWake.wait_for(lock, e.options.housekeepingPeriod,
                                    [&] { return e.closing.load(); });
    }
}

void startPacketThread(Engine& e)
{
    // Cleared before the thread starts so the new thread does not see a stop left from earlier.
    e.stop.store(false);
    e.packetThread = std::thread(runPacketThread, std::ref(e));
}

void stopPacketThread(Engine& e)
{
    if (!e.packetThread.joinable())
        return;
    // Setting internalEvent wakes a thread blocked in waitAny so that it sees stop and leaves its
    // loop.
    e.stop.store(true);
    e.internalEvent.set();
    e.packetThread.join();
    e.stop.store(false);
}

void stopThreads(Engine& e)
{
    // Set first so that the packet thread releases the held adapter at its end and the
    // housekeeping loop exits.
    e.closing.store(true);
    stopPacketThread(e);
    {
        // Taking and dropping the lock after closing is set means the housekeeping thread is
        // either before its predicate check, where it sees closing, or already waiting, where the
        // notify reaches it.
        std::lock_guard lock(e.housekeepingMutex);
    }
    e.housekeepingWake.notify_all();
    if (e.housekeepingThread.joinable())
        e.housekeepingThread.join();
    // Shapers stop after the packet thread has ended, so no more frames reach them for release.
    e.shapers.shutdown();
}

} // namespace

void markEngineThread(const Engine* e)
{
    tlEngine = e;
}

bool onEngineThread(const Engine* e)
{
    // A null engine is never reported as the current one.
    return e && tlEngine == e;
}

Engine* openEngine(const uint8_t* internalMac, uint32_t gatewayAddressN, AccessCallback access,
                   UrlLogCallback urlLog, const EngineOptions& options)
{
    // Without a LAN MAC no engine is built and nothing starts.
    if (!internalMac)
        return nullptr;
    auto e = std::make_unique<Engine>(internalMac, gatewayAddressN, access, urlLog, options);
    Engine* engine = e.get();
    // The raw engine pointer in the release callback stays valid because stopThreads shuts the
    // shapers down before the engine is deleted.
    e->shapers.setRelease([engine](PacketBuffer& p) { sendReleasedFrame(*engine, p); });
    try {
        if (options.shaperThread)
            e->shapers.start([engine] { markEngineThread(engine); });
        startPacketThread(*e);
        // A zero period starts no housekeeping thread.
        if (options.housekeepingPeriod.count() > 0)
            e->housekeepingThread = std::thread(runHousekeepingThread, std::ref(*e));
    } catch (...) {
        // A failed start joins whatever threads did start. The unique_ptr then frees the engine,
        // and nullptr is returned.
        stopThreads(*e);
        e->heldAdapter.reset();
        return nullptr;
    }
    return e.release();
}

bool closeEngine(Engine* e)
{
    if (!e)
        return true;
    if (onEngineThread(e))
        return false; // a callback would wait for its own thread to end
    // Translation is turned off while the threads still run; they are stopped afterwards.
    disableNat(*e);
    stopThreads(*e);
    // Cleared only after the join, because the packet thread is the other user of heldAdapter.
    e->heldAdapter.reset();
    delete e;
    return true;
}

void restartPacketThread(Engine& e, const std::function<void()>& between)
{
    stopPacketThread(e);
    // `between` runs while no packet thread exists and the LAN adapter is still held intercepted.
    if (between)
        between();
    startPacketThread(e);
}

void housekeepingPass(Engine& e)
{
    {
        // Each table is aged under its own lock, one at a time, so no two list locks nest.
        std::lock_guard lock(e.portalLock);
        e.portalConnections.age();
    }
    {
        std::lock_guard lock(e.blockedLock);
        e.blockedConnections.age();
    }
    {
        std::lock_guard lock(e.smtpLock);
        e.smtpConnections.age();
    }
    expireNatTables(e);
    proxyTable().expire(ProxyTable::now());
}

// ---- client table ----

void changeUserList(Engine& e, uint32_t addressN, uint32_t rateTo, uint32_t rateFrom, bool add)
{
    // A removed entry is moved out here so that its shapers are released after clientLock is
    // dropped.
    std::unique_ptr<ClientEntry> removed;
    {
        std::lock_guard lock(e.clientLock);
        auto& bucket = e.clients[clientHash(addressN)];
        auto it = std::find_if(bucket.begin(), bucket.end(),
                               [&](const auto& c) { return c->address == addressN; });
        if (it != bucket.end()) {
            // An existing address is retuned in place rather than given new shapers; removal takes
            // only the first entry with that address.
            if (add) {
                e.shapers.retune((*it)->toClient, (*it)->fromClient, rateTo, rateFrom);
            } else {
                removed = std::move(*it);
                bucket.erase(it);
            }
        } else if (add) {
            auto entry = std::make_unique<ClientEntry>();
            entry->address = addressN;
            auto [to, from] = e.shapers.createPair(rateTo, rateFrom);
            entry->toClient = to;
            entry->fromClient = from;
            // If the bucket cannot grow, the new shapers are released and the error goes on to the
            // caller.
            try {
                bucket.push_back(std::move(entry));
            } catch (...) {
                e.shapers.release(to);
                e.shapers.release(from);
                throw;
            }
        }
    }
    // Shapers are released outside the client-table lock.
    if (removed) {
        e.shapers.release(removed->toClient);
        e.shapers.release(removed->fromClient);
    }
}

// The new address shares the existing entry's shapers. Nothing happens when existingN has no
// entry, and the new entry is appended whether or not newN already has one.
void addUserToUser(Engine& e, uint32_t existingN, uint32_t newN)
{
    std::lock_guard lock(e.clientLock);
    ClientEntry* existing = firstEntry(e, existingN);
    if (!existing)
        return;
    auto entry = std::make_unique<ClientEntry>();
    entry->address = newN;
    entry->toClient = existing->toClient;
    entry->fromClient = existing->fromClient;
    e.clients[clientHash(newN)].push_back(std::move(entry));
    ShaperSystem::addReference(existing->toClient);
    ShaperSystem::addReference(existing->fromClient);
}

// Reading the counters also zeroes them. When several entries carry the address, all of them are
// zeroed and the outputs keep the last entry's values. A null output pointer leaves that counter
// untouched.
bool getClientTrafficInfo(Engine& e, uint32_t addressN, uint32_t* toClient, uint32_t* fromClient)
{
    std::lock_guard lock(e.clientLock);
    bool found = false;
    for (auto& entry : e.clients[clientHash(addressN)]) {
        if (entry->address != addressN)
            continue;
        found = true;
        if (toClient) {
            *toClient = entry->bytesToClient;
            entry->bytesToClient = 0;
        }
        if (fromClient) {
            *fromClient = entry->bytesFromClient;
            entry->bytesFromClient = 0;
        }
    }
    return found;
}

// ---- lists ----

void changeWhiteIpList(Engine& e, uint32_t addressN, bool add)
{
    std::lock_guard lock(e.whiteLock);
    changeList(e.whiteAddresses, addressN, add);
}

void changeRemoteWhiteIpList(Engine& e, uint32_t addressN, bool add)
{
    std::lock_guard lock(e.whiteLock);
    changeList(e.remoteWhiteAddresses, addressN, add);
}

void changeWhiteMacList(Engine& e, const uint8_t* mac, bool add)
{
    const uint64_t m = packMac(mac);
    std::lock_guard lock(e.whiteLock);
    changeList(e.whiteMacs, m, add);
}

void changeLogRedirectList(Engine& e, uint32_t fromH, uint32_t toH, uint16_t portalPortH, bool add)
{
    // The range stays in host order and only the port is turned to network order, so a removal
    // must give the same host-order values as the add.
    const LogRedirectRange r{fromH, toH, htons(portalPortH)};
    std::lock_guard lock(e.logRedirectLock);
    changeList(e.logRedirects, r, add);
}

void changePortRuleList(Engine& e, uint32_t fromN, uint32_t toN, uint16_t firstPortN,
                        uint16_t lastPortN, bool add)
{
    // The opposite of the log redirects: the addresses are turned to host order and the ports are
    // kept as given.
    const PortRule r{ntohl(fromN), ntohl(toN), firstPortN, lastPortN};
    std::lock_guard lock(e.portRuleLock);
    changeList(e.portRules, r, add);
}

// Only a to z change; for example "ab.Ex1" gives "AB.EX1".
std::string upperText(const char* text, size_t max)
{
    std::string s = cutText(text, max);
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

namespace {

// A stored text is equal to the given one when the given text, as it is,
// equals the stored upper-case text: a removal in lower case finds nothing.
// The matcher holds the same texts (only whether one occurs counts).
void changeTextList(std::vector<std::string>& list, TextMatcher& matcher, const char* text, bool add)
{
    const std::string given = cutText(text, kListTextMax);
    auto it = std::find(list.begin(), list.end(), given);
    if (add) {
        if (it == list.end()) {
            // The list and the matcher both get the upper-case text, with id 0 in the matcher.
            list.push_back(upperText(text, kListTextMax));
            matcher.add(list.back(), 0);
        }
    } else if (it != list.end()) {
        matcher.remove(*it, 0);
        list.erase(it);
    }
}

} // namespace

void changeExtList(Engine& e, const char* text, bool add)
{
    std::lock_guard lock(e.extLock);
    changeTextList(e.extensions, e.extensionMatcher, text, add);
}

void changeRestrictedList(Engine& e, const char* text, bool add)
{
    std::lock_guard lock(e.restrictedLock);
    changeTextList(e.restricted, e.restrictedMatcher, text, add);
}

void changeCustomPageList(Engine& e, const char* pattern, const char* page, bool add)
{
    // Matched against the exact given text, which is cut to kListTextMax, while stored patterns
    // are upper case.
    const std::string given = cutText(pattern, kListTextMax);
    std::lock_guard lock(e.customLock);
    auto it = std::find_if(e.customPages.begin(), e.customPages.end(),
                           [&](const CustomPage& c) { return c.pattern == given; });
    if (add) {
        // An existing pattern keeps its old answer.
        if (it == e.customPages.end()) {
            e.customPages.push_back(
                CustomPage{upperText(pattern, kListTextMax), cutText(page, kCustomPageMax), e.nextCustomId++});
            e.customMatcher.add(e.customPages.back().pattern, e.customPages.back().id);
        }
    } else if (it != e.customPages.end()) {
        e.customMatcher.remove(it->pattern, it->id);
        e.customPages.erase(it);
    }
}

void setRestrictedBody(Engine& e, const char* text)
{
    // Cut before the lock is taken; after the swap `body` holds the old text, which is freed after
    // the lock is released because the guard is destroyed first.
    std::string body = cutText(text, kRestrictedBodyMax);
    std::lock_guard lock(e.restrictedLock);
    e.restrictedBody.swap(body);
}

void setInterfaceAndIpAddress(Engine& e, const uint8_t* mac, uint32_t addressN)
{
    // Two separate atomics, so a frame may see the new MAC with the old address. The packet thread
    // reads the MAC only when it starts, so a new adapter is found at the next restart.
    e.internalMac.store(packMac(mac));
    e.gatewayAddress.store(addressN);
}

void setSmtpRoaming(Engine& e, uint32_t serverH, uint16_t portH, bool enable)
{
    // Unlike setBlockedRedirect, which takes network order, the server and port are turned to
    // network order here; the address sits above the 16-bit port.
    e.smtpServer.store(packEndpoint(htonl(serverH), htons(portH)));
    e.smtpRoaming.store(enable ? 1 : 0);
}

void setBlockedRedirect(Engine& e, uint32_t addressN, uint16_t portN)
{
    e.blockedRedirect.store(packEndpoint(addressN, portN));
}

bool isInLogList(Engine& e, uint32_t clientN, uint16_t portN)
{
    std::lock_guard lock(e.portalLock);
    // Any record for the client address and port counts.
    return e.portalConnections.findFirst(clientN, portN, [](auto&) { return true; }) != nullptr;
}

bool isInRestrictedArea(Engine& e, uint32_t clientN, uint16_t portN)
{
    std::lock_guard lock(e.blockedLock);
    return e.blockedConnections.findFirst(clientN, portN, [](auto&) { return true; }) != nullptr;
}

} // namespace quorlen
