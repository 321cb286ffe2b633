#!/usr/bin/env python3
"""Builds the system-call fuzzer's tables (usr/tests/sysfuzz.tables) into C, and refuses
tables that miss part of the system's interface.

    sysfuzz_tables.py TABLES SYSCALL_TABLE UAPI_DIR OUT_C OUT_H

The call table comes from the kernel's own slot list (arch/powerpc/kernel/syscall_table.cpp):
every slot with a handler must have a `call` line, and every `call` line must name a slot.
The constants come from include/uapi by name, and the C compiler gives them their values
(the generated file includes the headers), so a constant that changes value changes the
tables. The checks, each of which fails the build with what is missing:
  - a served slot without a `call` line, a `call` line without a slot, an unknown kind,
    more argument registers than six;
  - an ioctl-shaped constant of include/uapi (direction bits and a group, or an old-style
    socket, terminal or SCSI group number with "IOC" in its name) that no `ioctl` line
    claims and no `not-ioctl` line sets aside;
  - a socket level (SOL_*), an address family (AF_*), a netlink protocol (NL_PROTO_*) or a
    routing-netlink request type of include/uapi without its line; a generic-netlink
    family name of include/uapi without a `genl` line;
  - a prefix or name that matches no constant of its header.
"""
import os
import re
import sys

FIXED_WIDTH = None


class TableError(Exception):
    pass


def parse_header(path):
    """The object-like macros with numeric-looking bodies and the enum members of a header:
    an ordered dict of name -> body text (None for enum members)."""
    text = open(path).read()
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    text = re.sub(r'//[^\n]*', '', text)
    consts = {}
    strings = {}
    for m in re.finditer(r'^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)([^\n\\]*(?:\\\n[^\n\\]*)*)', text, re.M):
        name, body = m.group(1), m.group(2)
        if body.startswith('('):
            continue  # function-like
        body = body.replace('\\\n', ' ').strip()
        if not body:
            continue
        if body.startswith('"'):
            strings[name] = body
            continue
        if re.search(r'\bsizeof\b|\bstruct\b|\{|"|\bstatic_assert\b|_Static_assert', body):
            continue
        if not re.fullmatch(r'[0-9A-Za-z_ ()|&<>+\-~*/xX]+', body):
            continue
        consts[name] = body
    for m in re.finditer(r'\benum\b[^{;]*\{([^}]*)\}', text):
        for item in m.group(1).split(','):
            item = item.strip()
            im = re.match(r'([A-Za-z_][A-Za-z0-9_]*)\s*(?:=\s*(.*))?$', item, re.S)
            if im:
                consts.setdefault(im.group(1), None)
    return consts, strings


def literal(body):
    """The value of a plain literal body, or None."""
    if body is None:
        return None
    m = re.fullmatch(r'\(?\s*(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)[uUlL]*\s*\)?', body)
    if not m:
        return None
    s = m.group(1)
    if s[:2] in ('0x', '0X'):
        return int(s, 16)
    if s.startswith('0') and len(s) > 1:
        return int(s, 8)
    return int(s)


def ioctl_shaped(name, value):
    if value is None or value < 0 or value > 0xffffffff:
        return False
    direction, group = value >> 29, (value >> 8) & 0xff
    if direction in (1, 2, 4, 6) and group and value & 0x1fff0000 < 0x1fff0000:
        return True
    # Old-style numbers without direction bits: socket (0x89, 0x8b), terminal (0x54), SCSI (0x22, 0x53).
    return value < 0x10000 and (value >> 8) in (0x89, 0x8b, 0x54, 0x22, 0x53) and 'IOC' in name


def main():
    tables_path, slots_path, uapi, out_c, out_h = sys.argv[1:6]
    headers = {}
    header_strings = {}
    header_dir = {}
    for sub in sorted(os.listdir(uapi)):
        d = os.path.join(uapi, sub)
        if not os.path.isdir(d) or sub == 'names':
            continue
        for f in sorted(os.listdir(d)):
            if f.endswith('.h'):
                headers[f], header_strings[f] = parse_header(os.path.join(d, f))
                header_dir[f] = sub
    all_consts = {}
    for h, cs in headers.items():
        for n in cs:
            all_consts.setdefault(n, h)

    slots = []
    for m in re.finditer(r'^\s*(CALL|ARCH|NONE|LATER)\((\d+), ([a-z0-9_]+)', open(slots_path).read(), re.M):
        slots.append((int(m.group(2)), m.group(3), m.group(1)))
    if [s[0] for s in slots] != list(range(len(slots))):
        raise TableError('%s: the slots are not numbered 0..N in order' % slots_path)

    errors = []
    kinds = {}          # name -> width
    calls = {}          # name -> (args, result, line)
    sets = {}           # name -> (flags?, [C expressions], [names])
    ioctls = []         # (class, name, expr)
    not_ioctl = set()
    devices = []        # (class, [where])
    sockopts = []       # (level expr, [(name, expr)])
    families = []       # (name, expr, [(type, proto)])
    nlprotos = []       # (name, expr)
    rtnls = []          # (hdrlen, [type exprs], [attr (name, expr)])
    genls = []          # (family name expr, [cmds], [attrs])
    used_headers = set()
    errno_allowed = []  # (call, constant): answers above the user errors that a header names

    def select(header, tokens, where):
        """The constants of header matched by the prefixes among tokens, less the -NAMEs:
        a list of names; =VALUE tokens are returned apart."""
        if header not in headers:
            errors.append('%s: no header %s in include/uapi' % (where, header))
            return [], []
        used_headers.add(header)
        cs = headers[header]
        names, extra, drop = [], [], set()
        for t in tokens:
            if t.startswith('-'):
                drop.update(n for n in cs if n == t[1:] or (t.endswith('_') and n.startswith(t[1:])))
                if not any(n == t[1:] or (t.endswith('_') and n.startswith(t[1:])) for n in cs):
                    errors.append('%s: %s names no constant of %s' % (where, t, header))
        for t in tokens:
            if t.startswith('-'):
                continue
            if t.startswith('='):
                extra.append(t[1:])
                continue
            hit = [n for n in cs if n.startswith(t)]
            if not hit:
                errors.append('%s: no constant of %s starts with %s' % (where, header, t))
            names += [n for n in hit if n not in names and n not in drop]
        return names, extra

    for lineno, raw in enumerate(open(tables_path), 1):
        line = raw.split('#', 1)[0].split()
        if not line:
            continue
        where = '%s:%d' % (tables_path, lineno)
        op, rest = line[0], line[1:]
        if op == 'kind':
            kinds[rest[0]] = int(rest[1])
        elif op == 'call':
            result = None
            if '->' in rest:
                i = rest.index('->')
                rest, result = rest[:i], rest[i + 1]
            if rest[0] in calls:
                errors.append('%s: %s listed twice' % (where, rest[0]))
            calls[rest[0]] = (rest[1:], result, where)
        elif op == 'set':
            name, how = rest[0], rest[1]
            if how not in ('flags', 'enum'):
                errors.append('%s: a set is flags or enum, not %s' % (where, how))
            if rest[2] == '=':
                exprs, names = rest[3:], []
            else:
                names, extra = select(rest[2], rest[3:], where)
                exprs = names + extra
            sets[name] = (how == 'flags', exprs, names)
        elif op == 'ioctl':
            names, _ = select(rest[1], rest[2:], where)
            ioctls += [(rest[0], n, n) for n in names]
        elif op == 'ioctl-number':
            ioctls.append((rest[0], rest[1], rest[2]))
        elif op == 'not-ioctl':
            for n in rest[1:]:
                if n not in headers.get(rest[0], {}):
                    errors.append('%s: %s is no constant of %s' % (where, n, rest[0]))
                not_ioctl.add((rest[0], n))
        elif op == 'errno':
            if rest[0] not in {n for _, n, _ in slots}:
                errors.append('%s: %s is no slot' % (where, rest[0]))
            if re.fullmatch(r'[0-9]+', rest[1]):
                pass  # a number the call's own description gives, no header names
            elif rest[1] not in all_consts:
                errors.append('%s: no constant %s in include/uapi' % (where, rest[1]))
            else:
                used_headers.add(all_consts[rest[1]])
            errno_allowed.append((rest[0], rest[1]))
        elif op == 'device':
            devices.append((rest[0], rest[1:]))
        elif op == 'sockopt':
            names, _ = select(rest[1], rest[2:], where)
            level = rest[0]
            if not re.fullmatch(r'\d+', level):
                if level not in all_consts:
                    errors.append('%s: no level %s in include/uapi' % (where, level))
                else:
                    used_headers.add(all_consts[level])
            sockopts.append((level, names))
        elif op == 'family':
            pairs = []
            for t in rest[2:]:
                ty, proto = t.split('/')
                if not re.fullmatch(r'(0x)?[0-9a-f]+', proto):
                    if proto not in all_consts:
                        errors.append('%s: no protocol %s in include/uapi' % (where, proto))
                    else:
                        used_headers.add(all_consts[proto])
                pairs.append((ty, proto))
            fam = rest[1]
            if not re.fullmatch(r'\d+', fam):
                used_headers.add(all_consts.get(fam, 'socket.h'))
            families.append((rest[0], fam, pairs))
        elif op == 'nlproto':
            used_headers.add(all_consts.get(rest[1], 'netlink.h'))
            nlprotos.append((rest[0], rest[1]))
        elif op == 'rtnl':
            attrs, _ = select(rest[1], [rest[2]], where)
            types = rest[3:]
            for t in types:
                if t not in all_consts:
                    errors.append('%s: no message type %s in include/uapi' % (where, t))
                else:
                    used_headers.add(all_consts[t])
            rtnls.append((rest[0], types, attrs, where))
        elif op == 'genl':
            fam = rest[0]
            if rest[1] in headers and fam in header_strings[rest[1]]:
                pass
            else:
                errors.append('%s: %s is no family name of %s' % (where, fam, rest[1]))
            cmds, _ = select(rest[1], [rest[2]], where)
            attrs, _ = select(rest[1], [rest[3]], where)
            genls.append((fam, cmds, attrs))
        else:
            errors.append('%s: unknown line %r' % (where, op))

    # The calls against the slot list.
    served = {name for _, name, kind in slots if kind in ('CALL', 'ARCH')}
    slot_names = {name for _, name, _ in slots}
    for name in sorted(served - set(calls)):
        errors.append('%s: the served system call %s has no `call` line' % (tables_path, name))
    for name, (args, result, where) in calls.items():
        if name not in slot_names:
            errors.append('%s: %s is no slot of %s' % (where, name, slots_path))
        width = 0
        for a in args:
            base = a.split(':')[0]
            if base in kinds:
                width += kinds[base]
            elif base in sets:
                width += 1
            else:
                errors.append('%s: %s: unknown argument kind %s' % (where, name, a))
        if width > 6:
            errors.append('%s: %s takes %d argument registers' % (where, name, width))

    # Every ioctl-shaped constant is claimed.
    claimed = {(all_consts.get(n), n) for _, n, _ in ioctls}
    for h, cs in headers.items():
        for n, body in cs.items():
            if ioctl_shaped(n, literal(body)) and (h, n) not in claimed and (h, n) not in not_ioctl:
                errors.append('%s: %s (%s) looks like an ioctl command; give it an `ioctl` line '
                              '(or `not-ioctl`)' % (h, n, body))
    # Levels, families, protocols, request types and generic families.
    levels = {lv for lv, _ in sockopts}
    for h, cs in headers.items():
        for n in cs:
            if n.startswith('SOL_') and n not in levels:
                errors.append('%s: the socket level %s has no `sockopt` line' % (h, n))
            if n.startswith('AF_') and n != 'AF_FAMILIES' and n not in {f for _, f, _ in families}:
                errors.append('%s: the address family %s has no `family` line' % (h, n))
            if n.startswith('NL_PROTO_') and n != 'NL_PROTO_COUNT' and n not in {p for _, p in nlprotos}:
                errors.append('%s: the netlink protocol %s has no `nlproto` line' % (h, n))
            if (re.match(r'RTM_(NEW|DEL|GET|SET|QUERY)[A-Z]', n) and not n.startswith('RTM_KIND_') or (re.match(r'RTM_[A-Z0-9]+_(NEW|DEL|GET|ADD|QUERY)$', n) and not n.startswith('RTM_KIND_'))
                    or n.startswith('NSID_MSG_')) and n not in {t for _, ts, _, _ in rtnls for t in ts}:
                errors.append('%s: the routing-netlink type %s has no `rtnl` line' % (h, n))
        for n in header_strings[h]:
            if re.search(r'_(GENL|FAMILY)_NAME$', n) and n not in {f for f, _, _ in genls}:
                errors.append('%s: the generic-netlink family %s has no `genl` line' % (h, n))
    if errors:
        raise TableError('\n'.join(errors))

    errnos = {}
    for n, body in headers['errno.h'].items():
        if literal(body) is not None and n.startswith('E'):
            errnos.setdefault(literal(body), n)
    write_c(out_c, out_h, locals())


def c_kind(a, kinds, sets, set_ids):
    base, _, cls = a.partition(':')
    if base in kinds:
        return 'SF_K_%s' % base.upper(), 'SF_FD_%s' % cls.upper() if cls else '0'
    return 'SF_K_SET', 'SF_SET_%s' % base.upper()


def write_c(out_c, out_h, v):
    kinds, calls, sets, slots = v['kinds'], v['calls'], v['sets'], v['slots']
    header_dir = v['header_dir']
    classes = sorted({c for c, _, _ in v['ioctls']} | {c for c, _ in v['devices']} |
                     {a.split(':')[1] for args, _, _ in calls.values() for a in args if ':' in a} |
                     {r.split(':')[1] for _, r, _ in calls.values() if r and ':' in r} |
                     {'any', 'file', 'dir', 'pipe', 'sock', 'epoll', 'event', 'timer', 'signal',
                      'inotify', 'fanotify', 'uring', 'bpf', 'ns', 'pidfd', 'memfd', 'mq', 'mount', 'tty'})
    classes.remove('any')
    classes = ['any'] + classes
    results = sorted({r.split(':')[0] for _, r, _ in calls.values() if r})
    set_ids = sorted(sets)
    h = []
    h.append('/* Generated by scripts/sysfuzz_tables.py from usr/tests/sysfuzz.tables: do not edit. */')
    h.append('#ifndef SYSFUZZ_TABLES_H\n#define SYSFUZZ_TABLES_H\n')
    h.append('enum sf_kind {\n    SF_K_NONE,\n    SF_K_SET,')
    h += ['    SF_K_%s,' % k.upper() for k in kinds]
    h.append('    SF_KINDS\n};')
    h.append('static const unsigned char sf_kind_width[SF_KINDS] = {[SF_K_SET] = 1, %s};' %
             ', '.join('[SF_K_%s] = %d' % (k.upper(), w) for k, w in kinds.items()))
    h.append('enum sf_fd_class {\n%s\n    SF_FD_CLASSES\n};' % '\n'.join('    SF_FD_%s,' % c.upper() for c in classes))
    h.append('extern const char *const sf_fd_class_names[SF_FD_CLASSES];')
    h.append('enum sf_result {\n    SF_R_NONE,\n%s\n};' % '\n'.join('    SF_R_%s,' % r.upper() for r in results))
    h.append('enum sf_set_id {\n%s\n    SF_SETS\n};' % '\n'.join('    SF_SET_%s,' % s.upper() for s in set_ids))
    h.append('''
struct sf_named { const char *name; long value; };
struct sf_set { const char *name; unsigned char flags; unsigned short n; const struct sf_named *v; };
struct sf_arg { unsigned char kind; unsigned char param; };
struct sf_call {
    const char *name;
    unsigned char served;   /* 1: a handler; 0: -ENOSYS for good or until its owner lands */
    unsigned char nargs;
    unsigned char result;   /* enum sf_result */
    unsigned char result_class;
    struct sf_arg arg[6];
};
struct sf_ioctl { unsigned char cls; const char *name; unsigned long cmd; };
struct sf_device { unsigned char cls; const char *where; };
struct sf_sockopt { long level; const char *name; long opt; };
struct sf_family { const char *name; long family; long type; long proto; };
struct sf_nlproto { const char *name; long proto; };
struct sf_rtnl { unsigned short hdrlen; unsigned short ntypes; unsigned short nattrs; const long *types; const struct sf_named *attrs; };
struct sf_genl { const char *family; unsigned short ncmds; unsigned short nattrs; const struct sf_named *cmds; const struct sf_named *attrs; };
''')
    h.append('#define SF_SLOTS %d' % len(slots))
    for name, ty in (('calls', 'sf_call'), ('sets', 'sf_set')):
        pass
    h.append('extern const struct sf_call sf_calls[SF_SLOTS];')
    h.append('extern const struct sf_set sf_sets[SF_SETS];')
    for name, ty in (('ioctls', 'sf_ioctl'), ('devices', 'sf_device'), ('sockopts', 'sf_sockopt'),
                     ('families', 'sf_family'), ('nlprotos', 'sf_nlproto'), ('rtnls', 'sf_rtnl'),
                     ('genls', 'sf_genl')):
        h.append('extern const struct %s sf_%s[];\nextern const unsigned sf_n_%s;' % (ty, name, name))
    h.append('#define SF_MAX_ERRNO %d' % max(v['errnos']))
    h.append('extern const char *const sf_errno_names[SF_MAX_ERRNO + 1];')
    h.append('struct sf_errno_allowed { unsigned short nr; unsigned short err; };')
    h.append('extern const struct sf_errno_allowed sf_errno_allowed[];\nextern const unsigned sf_n_errno_allowed;')
    h.append('\n#endif')

    c = ['/* Generated by scripts/sysfuzz_tables.py from usr/tests/sysfuzz.tables: do not edit. */',
         '#include <stddef.h>']
    for hd in sorted(v['used_headers']):
        c.append('#include <%s/%s>' % (header_dir[hd], hd))
    c.append('#include "sysfuzz_tables.h"\n')
    c.append('const char *const sf_fd_class_names[SF_FD_CLASSES] = {%s};' %
             ', '.join('"%s"' % x for x in classes))
    for s in set_ids:
        flags, exprs, _ = sets[s]
        c.append('static const struct sf_named sf_set_%s[] = {%s};' %
                 (s, ', '.join('{"%s", (long)(%s)}' % (e, e) for e in exprs)))
    c.append('const struct sf_set sf_sets[SF_SETS] = {')
    for s in set_ids:
        c.append('    [SF_SET_%s] = {"%s", %d, %d, sf_set_%s},' % (s.upper(), s, sets[s][0], len(sets[s][1]), s))
    c.append('};')
    c.append('const struct sf_call sf_calls[SF_SLOTS] = {')
    for nr, name, kind in slots:
        if name in calls:
            args, result, _ = calls[name]
            cargs = ', '.join('{%s, %s}' % c_kind(a, kinds, sets, set_ids) for a in args)
            res, _, rcls = (result or '').partition(':')
            c.append('    [%d] = {"%s", %d, %d, %s, %s, {%s}},' %
                     (nr, name, int(kind in ('CALL', 'ARCH')), len(args),
                      'SF_R_%s' % res.upper() if res else 'SF_R_NONE',
                      'SF_FD_%s' % rcls.upper() if rcls else '0', cargs))
        else:
            c.append('    [%d] = {"%s", 0, 0, SF_R_NONE, 0, {{0, 0}}},' % (nr, name))
    c.append('};')

    def table(name, ty, rows):
        c.append('const struct %s sf_%s[] = {\n%s\n};' % (ty, name, '\n'.join('    %s,' % r for r in rows)))
        c.append('const unsigned sf_n_%s = %d;' % (name, len(rows)))

    table('ioctls', 'sf_ioctl', ['{SF_FD_%s, "%s", (unsigned long)(%s)}' % (cl.upper(), n, e) for cl, n, e in v['ioctls']])
    table('devices', 'sf_device', ['{SF_FD_%s, "%s"}' % (cl.upper(), w) for cl, ws in v['devices'] for w in ws])
    table('sockopts', 'sf_sockopt', ['{%s, "%s", (long)(%s)}' % (lv, n, n) for lv, ns in v['sockopts'] for n in ns])
    types = {'stream': 1, 'dgram': 2, 'raw': 3, 'rdm': 4, 'seqpacket': 5, 'packet': 10}
    table('families', 'sf_family', ['{"%s", (long)(%s), %d, (long)(%s)}' % (n, f, types[t], p)
                                    for n, f, pairs in v['families'] for t, p in pairs])
    table('nlprotos', 'sf_nlproto', ['{"%s", (long)(%s)}' % (n, e) for n, e in v['nlprotos']])
    for i, (hdrlen, ts, attrs, _) in enumerate(v['rtnls']):
        c.append('static const long sf_rtnl_types_%d[] = {%s};' % (i, ', '.join('(long)(%s)' % t for t in ts)))
        c.append('static const struct sf_named sf_rtnl_attrs_%d[] = {%s};' %
                 (i, ', '.join('{"%s", (long)(%s)}' % (a, a) for a in attrs)))
    table('rtnls', 'sf_rtnl', ['{%s, %d, %d, sf_rtnl_types_%d, sf_rtnl_attrs_%d}' % (hl, len(ts), len(at), i, i)
                               for i, (hl, ts, at, _) in enumerate(v['rtnls'])])
    for i, (fam, cmds, attrs) in enumerate(v['genls']):
        c.append('static const struct sf_named sf_genl_cmds_%d[] = {%s};' %
                 (i, ', '.join('{"%s", (long)(%s)}' % (a, a) for a in cmds)))
        c.append('static const struct sf_named sf_genl_attrs_%d[] = {%s};' %
                 (i, ', '.join('{"%s", (long)(%s)}' % (a, a) for a in attrs)))
    table('genls', 'sf_genl', ['{%s, %d, %d, sf_genl_cmds_%d, sf_genl_attrs_%d}' % (f, len(cm), len(at), i, i)
                               for i, (f, cm, at) in enumerate(v['genls'])])

    c.append('const char *const sf_errno_names[SF_MAX_ERRNO + 1] = {%s};' %
             ', '.join('[%d] = "%s"' % (k, n) for k, n in sorted(v['errnos'].items())))
    nrs = {name: nr for nr, name, _ in slots}
    table('errno_allowed', 'sf_errno_allowed', ['{%d, (unsigned short)(%s)}' % (nrs[cl], e) for cl, e in v['errno_allowed']])
    for path, lines in ((out_h, h), (out_c, c)):
        tmp = path + '.tmp'
        with open(tmp, 'w') as f:
            f.write('\n'.join(lines) + '\n')
        os.replace(tmp, path)


if __name__ == '__main__':
    try:
        main()
    except TableError as e:
        sys.stderr.write('sysfuzz tables:\n%s\n' % e)
        sys.exit(1)
