// N_TTY over random keys, flags and settings, against a plain model of what its reader must
// get. The input is a program of steps: new settings, a batch of received characters (with
// or without flag bytes), a read, a TIOCINQ, a write, a flush, and the driver's write room.
// After every step the two rings must hold what they can: at most 4095 unread bytes, at most
// 4096 echo bytes, every position between its tail and its head. Each read and each TIOCINQ
// is compared with the model until the model's line could overflow the ring (where the
// discipline replaces the last bytes of a full line, which the model does not follow); the
// ring checks go on after that. While the driver has always had room, every echo must have
// gone out by the end of each receive pass.
//
// The model reads the rules of input processing as plainly as they can be written: a byte
// queue with line-end marks, one character at a time.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/termbits.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/string.h>
#include <varnu/termios.h>
#include <varnu/tty.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait.h>

#include "../../drivers/tty/n_tty_internal.h"
#include "../host/n_tty/bare_terminal.h"
#include "n_tty_fuzz.h"

using namespace varnu;

namespace {

constexpr u32 RING = N_TTY_BUF_SIZE;

// ---- the model ----

struct Model {
    ktermios t{};
    std::deque<u8> data;    // unread bytes, oldest first
    std::deque<bool> eol;   // a line end at that byte
    size_t canon = 0;       // bytes of complete lines at the front (canonical mode)
    u32 tail = 0;           // the reader's free-running position (where the ring wraps)
    bool lnext = false;
    bool diverged = false;  // a full line was edited in place: reads no longer compared

    bool i(tcflag_word f) const { return t.c_iflag & f; }
    bool l(tcflag_word f) const { return t.c_lflag & f; }
    u8 cc(int k) const { return t.c_cc[k]; }
    bool icanon() const { return l(ICANON); }
    bool canon_lines() const { return l(ICANON) && !l(EXTPROC); }

    void flush()
    {
        data.clear();
        eol.clear();
        canon = 0;
        tail = 0;
    }

    void put(u8 c, bool end = false)
    {
        data.push_back(c);
        eol.push_back(end);
    }

    bool any_processing() const
    {
        return i(ISTRIP) || i(IUCLC) || i(IGNCR) || i(ICRNL) || i(INLCR) || l(ICANON) || i(IXON) || l(ISIG) ||
               l(ECHO) || i(PARMRK);
    }

    bool in_map(u8 c) const
    {
        if (!c)
            return false;
        if (c == '\r' && (i(IGNCR) || i(ICRNL)))
            return true;
        if (c == '\n' && i(INLCR))
            return true;
        if (l(ICANON)) {
            if (c == cc(VERASE) || c == cc(VKILL) || c == cc(VEOF) || c == '\n' || c == cc(VEOL))
                return true;
            if (l(IEXTEN) && (c == cc(VWERASE) || c == cc(VLNEXT) || c == cc(VEOL2) || (l(ECHO) && c == cc(VREPRINT))))
                return true;
        }
        if (i(IXON) && (c == cc(VSTART) || c == cc(VSTOP)))
            return true;
        return l(ISIG) && (c == cc(VINTR) || c == cc(VQUIT) || c == cc(VSUSP));
    }

    void set_termios(const ktermios& nt)
    {
        bool reset = (t.c_lflag ^ nt.c_lflag) & (ICANON | EXTPROC);
        t = nt;
        if (!reset)
            return;
        for (size_t k = 0; k < eol.size(); k++)
            eol[k] = false;
        canon = 0;
        if (l(ICANON) && !data.empty()) {
            eol.back() = true;
            canon = data.size();
        }
        lnext = false;
    }

    void isig()
    {
        if (!l(NOFLSH))
            flush();
    }

    void flagged(u8 c, char flag)
    {
        switch (flag) {
        case TTY_BREAK:
            if (i(IGNBRK))
                return;
            if (i(BRKINT)) {
                isig();
                return;
            }
            if (i(PARMRK)) {
                put(0xFF);
                put(0);
            }
            put(0);
            return;
        case TTY_FRAME:
        case TTY_PARITY:
            if (!i(INPCK)) {
                put(c);
            } else if (i(IGNPAR)) {
            } else if (i(PARMRK)) {
                put(0xFF);
                put(0);
                put(c);
            } else {
                put(0);
            }
            return;
        default:
            return;  // an overrun is counted, nothing is queued
        }
    }

    void ordinary(u8 c)
    {
        if (c == 0xFF && i(PARMRK))
            put(c);
        put(c);
    }

    bool continuation(u8 c) const { return i(IUTF8) && (c & 0xC0) == 0x80; }

    void erase(u8 c)
    {
        if (data.size() == canon)
            return;
        enum { ERASE, WERASE, KILL } kind;
        if (c == cc(VERASE)) {
            kind = ERASE;
        } else if (c == cc(VWERASE)) {
            kind = WERASE;
        } else {
            if (!l(ECHO) || !l(ECHOK) || !l(ECHOKE) || !l(ECHOE)) {
                data.resize(canon);
                eol.resize(canon);
                return;
            }
            kind = KILL;
        }
        int alnums = 0;
        while (data.size() > canon) {
            size_t at = data.size();
            do
                at--;
            while (continuation(data[at]) && at > canon);
            u8 ch = data[at];
            if (continuation(ch))
                break;  // the line starts inside a character
            if (kind == WERASE) {
                if (varnu::isalnum(ch) || ch == '_')
                    alnums++;
                else if (alnums)
                    break;
            }
            data.resize(at);
            eol.resize(at);
            if (kind == ERASE)
                break;
        }
    }

    void end_line(u8 c)
    {
        put(c, true);
        canon = data.size();
    }

    // Returns true when the next character is literal.
    bool special(u8 c)
    {
        if (i(IXON) && (c == cc(VSTART) || c == cc(VSTOP)))
            return false;
        if (l(ISIG) && (c == cc(VINTR) || c == cc(VQUIT) || c == cc(VSUSP))) {
            isig();
            return false;
        }
        if (c == '\r') {
            if (i(IGNCR))
                return false;
            if (i(ICRNL))
                c = '\n';
        } else if (c == '\n' && i(INLCR)) {
            c = '\r';
        }
        if (icanon()) {
            if (c == cc(VERASE) || c == cc(VKILL) || (c == cc(VWERASE) && l(IEXTEN))) {
                erase(c);
                return false;
            }
            if (c == cc(VLNEXT) && l(IEXTEN)) {
                lnext = true;
                return true;
            }
            if (c == cc(VREPRINT) && l(ECHO) && l(IEXTEN))
                return false;
            if (c == '\n') {
                end_line(c);
                return false;
            }
            if (c == cc(VEOF)) {
                end_line(0);
                return false;
            }
            if (c == cc(VEOL) || (c == cc(VEOL2) && l(IEXTEN))) {
                if (c == 0xFF && i(PARMRK))
                    put(c);
                end_line(c);
                return false;
            }
        }
        ordinary(c);
        return false;
    }

    u8 preops(u8 c) const
    {
        if (i(ISTRIP))
            c &= 0x7F;
        if (i(IUCLC) && l(IEXTEN))
            c = varnu::tolower(c);
        return c;
    }

    void literal(u8 c, char flag)
    {
        lnext = false;
        if (flag != TTY_NORMAL)
            flagged(c, flag);
        else
            ordinary(preops(c));
    }

    // One batch as receive_buf gets it.
    void receive(const u8* cp, const char* fp, int n)
    {
        const bool raw = !any_processing();
        const bool strip_or_lower = i(ISTRIP) || (i(IUCLC) && l(IEXTEN));
        const bool real_raw = raw && (i(IGNBRK) || (!i(BRKINT) && !i(PARMRK))) && (i(IGNPAR) || !i(INPCK));
        auto flag_at = [&](int k) { return fp ? fp[k] : TTY_NORMAL; };
        if (real_raw) {
            for (int k = 0; k < n; k++)
                put(cp[k]);
            return;
        }
        if (raw || (l(EXTPROC) && !strip_or_lower)) {
            for (int k = 0; k < n; k++) {
                if (flag_at(k) == TTY_NORMAL)
                    put(cp[k]);
                else
                    flagged(cp[k], flag_at(k));
            }
            return;
        }
        int k = 0;
        if (lnext && n > 0) {
            literal(cp[0], flag_at(0));
            k = 1;
        }
        for (; k < n; k++) {
            u8 c = cp[k];
            if (flag_at(k) != TTY_NORMAL) {
                flagged(c, flag_at(k));
                continue;
            }
            if (strip_or_lower || i(PARMRK)) {
                c = preops(c);
                if (l(EXTPROC)) {
                    put(c);
                    continue;
                }
            }
            if (!in_map(c)) {
                ordinary(c);
                continue;
            }
            if (special(c) && k + 1 < n) {
                k++;
                literal(cp[k], flag_at(k));
            }
        }
    }

    void consume(size_t n)
    {
        data.erase(data.begin(), data.begin() + long(n));
        eol.erase(eol.begin(), eol.begin() + long(n));
        canon = canon > n ? canon - n : 0;
        tail += u32(n);
    }

    // What a non-blocking read of at most nr bytes returns: the bytes, or a negative error.
    long read(size_t nr, std::string* out)
    {
        out->clear();
        if (!nr)
            return 0;
        if (canon_lines()) {
            if (!canon)
                return -EAGAIN;
            size_t end = 0;
            while (!eol[end])
                end++;
            if (end < nr) {
                bool eof = data[end] == 0;
                out->assign(data.begin(), data.begin() + long(end + (eof ? 0 : 1)));
                consume(end + 1);
            } else {
                out->assign(data.begin(), data.begin() + long(nr));
                consume(nr);
            }
            return long(out->size());
        }
        if (data.empty())
            return (!icanon() && !cc(VMIN) && !cc(VTIME)) ? 0 : -EAGAIN;
        // Two pieces, split where the ring wraps; under EXTPROC a piece that is one EOF
        // character and empties the buffer counts as nothing.
        for (int piece = 0; piece < 2 && nr && !data.empty(); piece++) {
            size_t n = std::min({data.size(), size_t(RING - (tail & (RING - 1))), nr});
            bool eof = n == 1 && data[0] == cc(VEOF) && data.size() == 1 && l(EXTPROC) && icanon();
            if (!eof)
                out->append(data.begin(), data.begin() + long(n));
            consume(n);
            nr -= eof ? 0 : n;
        }
        return long(out->size());
    }

    long inq() const
    {
        if (!canon_lines())
            return long(data.size());
        long n = 0;
        for (size_t k = 0; k < canon; k++)
            if (!(eol[k] && data[k] == 0))
                n++;
        return n;
    }
};

// ---- the terminal ----

struct Driver {
    unsigned room = 1u << 16;
};

struct Terminal {
    tty_driver driver{};
    tty_driver_ops ops{};
    tty_struct tty{};
    filp file{};
    Driver fake;

    Terminal()
    {
        ops.write = [](tty_struct* t, const u8*, int count) -> int {
            auto* d = static_cast<Driver*>(t->driver_data);
            int n = count < int(d->room) ? count : int(d->room);
            if (d->room != 1u << 16)
                d->room -= unsigned(n);
            return n;
        };
        ops.write_room = [](tty_struct* t) -> unsigned { return static_cast<Driver*>(t->driver_data)->room; };
        test::init_bare_terminal(&tty, &driver, &ops, &fake, "fuzz", "ttyZ");
        file.f_flags = O_RDWR | O_NONBLOCK;
    }

    n_tty_data* ld() { return static_cast<n_tty_data*>(tty.disc_data); }
    ldisc_ops* ops_of() { return tty.ldisc->ops; }
};

// The standard settings, then what the program asks for.
ktermios settings(fuzz_input& in)
{
    ktermios t = test::standard_termios();

    const tcflag_word iflags[] = {IGNBRK, BRKINT, IGNPAR, PARMRK, INPCK, ISTRIP, INLCR, IGNCR,
                                  ICRNL, IXON, IXANY, IUCLC, IUTF8};
    const tcflag_word lflags[] = {ISIG, ICANON, ECHO, ECHOE, ECHOK, ECHOKE, ECHONL, ECHOPRT,
                                  ECHOCTL, IEXTEN, NOFLSH, EXTPROC};
    const tcflag_word oflags[] = {OPOST, ONLCR, OCRNL, ONOCR, ONLRET, OLCUC, XTABS};
    u32 flip = in.u16();
    flip |= u32(in.u16()) << 16;
    for (size_t k = 0; k < sizeof(iflags) / sizeof(iflags[0]); k++)
        if (flip & (1u << k))
            t.c_iflag ^= iflags[k];
    flip = in.u16();
    for (size_t k = 0; k < sizeof(lflags) / sizeof(lflags[0]); k++)
        if (flip & (1u << k))
            t.c_lflag ^= lflags[k];
    flip = in.u8();
    for (size_t k = 0; k < sizeof(oflags) / sizeof(oflags[0]); k++)
        if (flip & (1u << k))
            t.c_oflag ^= oflags[k];
    // A few control characters moved, possibly onto each other or onto 0 (disabled).
    for (int n = in.u8() & 3; n > 0; n--) {
        u8 slot = in.u8() % NCCS;
        t.c_cc[slot] = in.u8();
    }
    t.c_cc[VMIN] = in.u8() & 3;
    t.c_cc[VTIME] = in.u8() & 1;
    return t;
}

void check_rings(Terminal& term)
{
    n_tty_data* d = term.ld();
    fuzz_check(d->read_head - d->read_tail <= RING - 1, "unread input beyond the ring");
    fuzz_check(d->commit_head - d->read_tail <= d->read_head - d->read_tail || (d->icanon && !(term.tty.termios.c_lflag & EXTPROC)),
               "commit_head outside the unread bytes");
    if (d->icanon && !(term.tty.termios.c_lflag & EXTPROC))
        fuzz_check(d->canon_head - d->read_tail <= d->read_head - d->read_tail, "canon_head outside the unread bytes");
    fuzz_check(d->echo_head - d->echo_tail <= RING, "echo beyond the echo ring");
    fuzz_check(d->echo_commit - d->echo_tail <= d->echo_head - d->echo_tail, "echo_commit outside the echo queue");
    fuzz_check(d->echo_mark - d->echo_tail <= d->echo_head - d->echo_tail, "echo_mark outside the echo queue");
}

}  // namespace

void fuzz_n_tty(fuzz_input& in)
{
    static bool registered = [] {
        n_tty_ldisc_init();
        return true;
    }();
    (void)registered;

    Terminal term;
    Model model;
    term.tty.termios = settings(in);  // in place of the standard settings
    model.t = ktermios{};
    model.t.c_lflag = ~term.tty.termios.c_lflag;  // every mode bit "changed": the open's reset
    model.set_termios(term.tty.termios);
    if (tty_ldisc_init(&term.tty) || tty_ldisc_setup(&term.tty, nullptr))
        fuzz_check(false, "N_TTY does not open");

    u8 keys[512];
    char flags[512];
    bool room_limited = false;  // once the driver ran short, echoes may wait for later passes
    for (int steps = 0; steps < 64 && !in.empty(); steps++) {
        switch (in.u8() % 8) {
        case 0: {
            ktermios t = settings(in);
            ktermios old = term.tty.termios;
            term.tty.termios = t;
            term.ops_of()->set_termios(&term.tty, &old);
            model.set_termios(t);
            break;
        }
        case 1:
        case 2: {
            int n = in.u8() + 1;
            if (in.u8() & 1)
                n *= 16;  // long lines, pastes and full rings
            n = n > int(sizeof(keys)) ? int(sizeof(keys)) : n;
            u8 fill = in.u8();
            bool repeat = fill & 1;
            for (int k = 0; k < n; k++)
                keys[k] = repeat ? fill : in.u8();
            bool with_flags = in.u8() % 4 == 0;
            for (int k = 0; k < n; k++)
                flags[k] = with_flags ? char(in.u8() % 5) : TTY_NORMAL;
            for (int rep = (in.u8() & 7) + 1; rep > 0; rep--) {
                if (model.canon_lines() && model.data.size() + 3 * size_t(n) >= RING - 4)
                    model.diverged = true;  // the line may fill the ring: edited in place
                int taken = term.ops_of()->receive_buf2(&term.tty, keys, with_flags ? flags : nullptr, n);
                fuzz_check(taken >= 0 && taken <= n, "receive took more than it was given");
                if (!model.diverged)
                    model.receive(keys, with_flags ? flags : nullptr, taken);
                check_rings(term);
                // A driver that always has room gets every echo by the end of the pass.
                if (!room_limited && (term.tty.termios.c_lflag & (ECHO | ECHONL)))
                    fuzz_check(term.ld()->echo_tail == term.ld()->echo_head, "echoes left queued with room to write them");
            }
            break;
        }
        case 3: {
            size_t nr = size_t(in.u16() % 5000);
            std::string buf(nr ? nr : 1, '\0');
            varnu::ssize_t got = term.ops_of()->read(&term.tty, &term.file, reinterpret_cast<u8*>(buf.data()), nr);
            fuzz_check(got <= varnu::ssize_t(RING - 1), "one read returned more than the ring holds");
            fuzz_check(got < 0 || size_t(got) <= nr, "a read past its buffer");
            if (!model.diverged) {
                std::string want;
                long w = model.read(nr, &want);
                fuzz_check(got == w, "read length differs from the model");
                if (got > 0)
                    fuzz_check(buf.compare(0, size_t(got), want) == 0, "read bytes differ from the model");
            }
            break;
        }
        case 4: {
            int n = -2;
            fuzz_check(term.ops_of()->ioctl(&term.tty, &term.file, TIOCINQ, reinterpret_cast<unsigned long>(&n)) == 0,
                       "TIOCINQ failed");
            fuzz_check(n >= 0 && n <= int(RING - 1), "TIOCINQ outside the ring");
            if (!model.diverged)
                fuzz_check(n == model.inq(), "TIOCINQ differs from the model");
            break;
        }
        case 5: {
            int n = in.u8() + 1;
            for (int k = 0; k < n; k++)
                keys[k] = in.u8();
            varnu::ssize_t w = term.ops_of()->write(&term.tty, &term.file, keys, size_t(n));
            fuzz_check(w == -EAGAIN || (w >= 0 && w <= n), "write result out of range");
            break;
        }
        case 6:
            term.ops_of()->flush_buffer(&term.tty);
            model.flush();
            break;
        default:
            term.fake.room = (in.u8() & 1) ? 1u << 16 : in.u8() % 4;
            room_limited |= term.fake.room != 1u << 16;
            break;
        }
        check_rings(term);
    }
    tty_ldisc_release(&term.tty);
}

