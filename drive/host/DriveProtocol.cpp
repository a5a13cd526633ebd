/*
 * Encodes and decodes the packets exchanged between the mount manager and the helper. Each Encode
 * function builds its packet through Writer, which puts the type byte first and then appends
 * fields as little-endian integers, counted byte runs and counted 32-bit wide units. DecodeMessage
 * reads the same fields back, in the same order, through Reader. Reader throws Malformed on any
 * out-of-range or truncated field, and DecodeMessage turns that into false plus the reason.
 * Message's destructor and WipePacket overwrite key bytes before their memory is released.
 */
#include "drive/host/DriveProtocol.h"

#include "platform/sys/Memory.h"

#include <cstring>
#include <stdexcept>

namespace tarvel::drivehost {

namespace {

void Wipe(void* data, std::size_t size)
{
    tarvel::platform::sys::WipeSecret(data, size);
}

class Writer {
public:
    explicit Writer(MessageType type) { out_.push_back(static_cast<unsigned char>(type)); }
    // Reserved up front, so a packet that holds keys never leaves a copy behind in a freed buffer.
    Writer(MessageType type, std::size_t reserve)
    {
        out_.reserve(reserve);
        out_.push_back(static_cast<unsigned char>(type));
    }
    void U8(unsigned char v) { out_.push_back(v); }
    void Flag(bool v) { U8(v ? 1 : 0); }
    void U32(std::uint32_t v)
    {
        // Least significant byte first: 0x01020304 is appended as 04 03 02 01.
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
    void Bytes(const void* data, std::size_t size)
    {
        // The run is preceded by its length as a 32-bit count, which Reader::Bytes reads back
        // before handing the bytes on.
        U32(static_cast<std::uint32_t>(size));
        const auto* p = static_cast<const unsigned char*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    void Text(const std::string& s) { Bytes(s.data(), s.size()); }
    void Wide(const std::wstring& s)
    {
        U32(static_cast<std::uint32_t>(s.size()));
        // Each wchar_t is written as a whole 32-bit unit with no UTF conversion, so Wide on the
        // reading side gets back exactly the same units.
        for (wchar_t c : s) U32(static_cast<std::uint32_t>(c));
    }
    // The buffer is moved out, so the packet carries the reserved capacity and no second copy of
    // its bytes remains in the Writer.
    Packet Take() { return std::move(out_); }

private:
    Packet out_;
};

struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Reader {
public:
    explicit Reader(const Packet& in) : in_(in) {}
    unsigned char U8()
    {
        Need(1);
        return in_[pos_++];
    }
    bool Flag()
    {
        const unsigned char v = U8();
        if (v > 1) throw Malformed("a flag other than 0 or 1");
        return v == 1;
    }
    std::uint32_t U32()
    {
        Need(4);
        std::uint32_t v = 0;
        // Rebuilds the value in the same little-endian order that Writer::U32 writes.
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in_[pos_++]) << (8 * i);
        return v;
    }
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    // A counted run of bytes, handed to the sink in place (no copies of key bytes lie around).
    template <typename Sink> void Bytes(Sink sink)
    {
        const std::uint32_t n = U32();
        Need(n);
        // The sink sees the bytes before pos_ advances. If the sink throws, as the name-key check
        // does, the field counts as unread.
        sink(in_.data() + pos_, n);
        pos_ += n;
    }
    std::string Text()
    {
        std::string s;
        Bytes([&](const unsigned char* p, std::size_t n) { s.assign(reinterpret_cast<const char*>(p), n); });
        return s;
    }
    std::wstring Wide()
    {
        const std::uint32_t n = U32();
        // The count is checked against the bytes left before reserve runs, so a forged count
        // cannot force a huge allocation. With 100 bytes left, at most 25 units are accepted.
        if (n > (in_.size() - pos_) / 4) throw Malformed("a text longer than the message");
        std::wstring s;
        s.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t c = U32();
            // Surrogate values below the bound pass, so a lone surrogate from the manager survives
            // the trip.
            if (c > 0x10FFFF) throw Malformed("a text unit that is no code point");
            s.push_back(static_cast<wchar_t>(c));
        }
        return s;
    }
    void End() const
    {
        if (pos_ != in_.size()) throw Malformed("bytes after the last field");
    }

private:
    void Need(std::size_t n) const
    {
        // Comparing against the remaining size instead of computing pos_ + n cannot overflow,
        // because pos_ never passes in_.size().
        if (n > in_.size() - pos_) throw Malformed("the message ends inside a field");
    }
    const Packet& in_;
    // Starts past the type byte, which DecodeMessage reads directly from packet[0].
    std::size_t pos_ = 1;
};

int Level(Reader& r)
{
    const std::int32_t level = r.I32();
    // A negative level arrives as a large unsigned value, for example 0xFFFFFFFF, and is read as
    // -1 through I32, so the lower bound rejects it.
    if (level < 0 || level > 255) throw Malformed("a level outside 0..255");
    return level;
}

} // namespace

Message::~Message()
{
    for (auto& [level, text] : levelKeys) Wipe(text.data(), text.size());
    Wipe(box.nameKey, sizeof box.nameKey);
}

Packet EncodeParameters(const std::wstring& mountPoint, const MappingDiskPara& para)
{
    Writer w(MessageType::Parameters);
    w.Wide(mountPoint);
    w.Wide(para.fileSuffix);
    w.Wide(para.nameSuffix);
    w.Wide(para.volumeLabel);
    w.I32(para.personalLevel);
    w.U32(static_cast<std::uint32_t>(para.hiddenNames.size()));
    for (const auto& name : para.hiddenNames) w.Wide(name);
    w.Text(para.accessLogDbPath);
    w.Flag(para.debugLog);
    return w.Take();
}

Packet EncodeLevelKeys(std::uint32_t sequence, const LevelKeyMap& keys)
{
    // The exact encoded size: 9 bytes for type, sequence and count, plus 8 bytes per key before
    // its text. Two 44-byte texts give 9 + 2 × 52 = 113, so the buffer never reallocates and
    // leaves no key copy in a freed block.
    std::size_t size = 1 + 4 + 4;
    for (const auto& [level, text] : keys) size += 4 + 4 + text.size();
    Writer w(MessageType::LevelKeys, size);
    w.U32(sequence);
    w.U32(static_cast<std::uint32_t>(keys.size()));
    for (const auto& [level, text] : keys) {
        w.I32(level);
        w.Bytes(text.data(), text.size());
    }
    return w.Take();
}

Packet EncodeBox(const SafeboxData& box)
{
    // An upper bound rather than an exact size: each wide unit is counted as 16 bytes where 4 are
    // written, so the name key is never moved by a reallocation.
    Writer w(MessageType::Box, 1 + 4 * 4 * (box.realPath.size() + box.name.size() + 4) + kNameKeySize + 16);
    w.Wide(box.realPath);
    w.Wide(box.name);
    w.Flag(box.encryptNames);
    w.Flag(box.readOnly);
    w.Bytes(box.nameKey, kNameKeySize);
    w.I32(box.level);
    return w.Take();
}

Packet EncodeMount()
{
    return Writer(MessageType::Mount).Take();
}
Packet EncodeUnmount()
{
    return Writer(MessageType::Unmount).Take();
}
Packet EncodeMounted()
{
    return Writer(MessageType::Mounted).Take();
}

Packet EncodeKeysTaken(std::uint32_t sequence)
{
    Writer w(MessageType::KeysTaken);
    w.U32(sequence);
    return w.Take();
}

Packet EncodeEnded(std::int32_t result, const std::string& why)
{
    Writer w(MessageType::Ended);
    w.I32(result);
    w.Text(why);
    return w.Take();
}

bool DecodeMessage(const Packet& packet, Message& m, std::string& error)
{
    if (packet.empty()) {
        error = "an empty message";
        return false;
    }
    try {
        Reader r(packet);
        // Any byte value is cast here; values that match no MessageType fall through to the
        // default case.
        m.type = static_cast<MessageType>(packet[0]);
        switch (m.type) {
        case MessageType::Parameters: {
            m.mountPoint = r.Wide();
            m.para.fileSuffix = r.Wide();
            m.para.nameSuffix = r.Wide();
            m.para.volumeLabel = r.Wide();
            m.para.personalLevel = Level(r);
            const std::uint32_t hidden = r.U32();
            for (std::uint32_t i = 0; i < hidden; ++i) m.para.hiddenNames.insert(r.Wide());
            m.para.accessLogDbPath = r.Text();
            m.para.debugLog = r.Flag();
            break;
        }
        case MessageType::LevelKeys: {
            m.sequence = r.U32();
            const std::uint32_t count = r.U32();
            for (std::uint32_t i = 0; i < count; ++i) {
                const int level = Level(r);
                // Checked before operator[], which would otherwise create the entry and hide the
                // duplicate.
                if (m.levelKeys.count(level)) throw Malformed("a level key listed twice");
                auto& text = m.levelKeys[level];
                r.Bytes([&](const unsigned char* p, std::size_t n) {
                    // Reserving first makes assign fill a single exact block for the key bytes.
                    text.reserve(n);
                    text.assign(p, p + n);
                });
            }
            break;
        }
        case MessageType::Box: {
            m.box.realPath = r.Wide();
            m.box.name = r.Wide();
            m.box.encryptNames = r.Flag();
            m.box.readOnly = r.Flag();
            r.Bytes([&](const unsigned char* p, std::size_t n) {
                // Thrown before memcpy, so a wrong-sized key never reaches nameKey.
                if (n != kNameKeySize) throw Malformed("a name key that is not 32 bytes");
                std::memcpy(m.box.nameKey, p, n);
            });
            m.box.level = Level(r);
            break;
        }
        case MessageType::KeysTaken: m.sequence = r.U32(); break;
        case MessageType::Ended:
            m.result = r.I32();
            m.why = r.Text();
            break;
        case MessageType::Mount:
        case MessageType::Unmount:
        case MessageType::Mounted: break;
        default: throw Malformed("an unknown message type " + std::to_string(packet[0]));
        }
        // Runs after every type, including Mount, Unmount and Mounted, so trailing bytes are
        // rejected even for messages with no fields.
        r.End();
    } catch (const Malformed& e) {
        error = e.what();
        return false;
    }
    return true;
}

void WipePacket(Packet& packet)
{
    // Overwritten before clear, because clear only drops the elements and does not touch the
    // bytes.
    Wipe(packet.data(), packet.size());
    packet.clear();
}

} // namespace tarvel::drivehost
