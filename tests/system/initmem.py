"""The start-up area after the boot: the first process frees it (filled with 0xcc) before it
runs the first program, and the memory it held is the page allocator's from then on.

That nothing still runs or reads the freed code and data shows in every other case: a late
use of it meets the 0xcc fill and faults. This case checks the freeing itself and the
accounting: the boot's own memory figures and /proc/meminfo agree to the kilobyte.
"""
import re

from console import Failure, boot_to_shell, expect_equal

# The software bounce buffer's default area, given back at the subsys initcalls without a
# line of its own: 32768 slots of 2 KiB, with two 4-byte words of bookkeeping per slot.
BOUNCE_AREA_KB = (32768 * 2048 + 2 * 32768 * 4) // 1024


def case_init_memory_freed(con):
    """"Freeing unused kernel memory: NK" comes after the initrd's freeing and before the
    first program, N is the "init" figure of the boot's memory summary, and MemTotal is the
    memory available at the hand-over to the page allocator plus everything freed since."""
    boot_to_shell(con)
    log = con.run('dmesg', kernel_lines=True)
    summary = re.search(r'Memory: (\d+)K/262144K available \(.*?, (\d+)K init, ', log)
    if not summary:
        raise Failure('no memory summary in the kernel log')
    available, init_kb = int(summary.group(1)), int(summary.group(2))
    freed = re.findall(r'(?m)\] Freeing (\S+(?: \S+)?) memory: (\d+)K$', log)
    names = [name for name, _ in freed]
    expect_equal('the freeing lines', names, ['initrd', 'unused kernel'])
    kernel_kb = int(freed[1][1])
    if kernel_kb <= 0:
        raise Failure('the start-up area freed is empty')
    expect_equal('unused kernel memory freed (kB)', kernel_kb, init_kb)
    order = [log.find('Freeing unused kernel memory'), log.find('Run /init as init process')]
    if not 0 <= order[0] < order[1]:
        raise Failure('the start-up area is not freed before the first program runs')
    if 'Kernel memory protection disabled.' in log:
        raise Failure('protection reported disabled without "rodata=off"')
    total = None
    for line in con.run('cat /proc/meminfo').splitlines():
        m = re.match(r'^MemTotal:\s+(\d+) kB$', line)
        if m:
            total = int(m.group(1))
    expect_equal('MemTotal (kB)', total, available + sum(int(k) for _, k in freed) + BOUNCE_AREA_KB)


CASES = [
    ('init_memory_freed', case_init_memory_freed, None),
]
