"""The toolbox's full-screen applets at the prompt: vi, less, top, clear and hexedit draw on
the terminal, read keys one at a time in raw mode and give the terminal back to the shell.

Each case boots the test archive, types at the shell prompt as a person would and
reads the screen back through the console's terminal model. A key that changes the
program's mode (Escape, an insert command) is typed only after the program has shown the
change of the key before: a program that waits for the rest of an escape sequence would
otherwise take the next key as part of it.
"""
import re
import time

from console import Failure, boot_to_shell, expect_equal

ESC = '\x1b'
# A full-screen program ends with the cursor wherever it left it: the shell's prompt then
# need not follow a newline.
PROMPT_AFTER_SCREEN = r'/ # $'


def visible(con):
    """The rows of the terminal's window (the last 24), without trailing blank ones."""
    rows = con.screen()[-24:]
    while rows and not rows[-1]:
        rows.pop()
    return rows


def wait_screen(con, shows, what, timeout=60):
    """Waits until the window's rows satisfy `shows` (a program draws a screen in many
    writes); returns them."""
    deadline = time.monotonic() + timeout
    while True:
        rows = visible(con)
        if shows(rows):
            return rows
        if con.eof:
            raise Failure('QEMU exited while waiting for %s' % what)
        if time.monotonic() > deadline:
            raise Failure('no %s within %ds; the window shows %r' % (what, timeout, rows))
        with con.cond:
            con.cond.wait(0.2)


def case_vi_edits_and_saves(con):
    """vi opens a file, appends to its first line and opens a line after its last, writes
    it and quits; the file holds the edit and the shell takes the terminal back."""
    boot_to_shell(con)
    con.run("printf 'one\\ntwo\\n' > /tmp/f")
    # A serial line's terminal has no size until it is told one. Without it vi would ask the
    # terminal and wait a tenth of a second for the answer, and an answer that comes later
    # reaches vi as a key; the line is told the size of the terminal model's window instead,
    # as a user of a serial console does.
    expect_equal('the size of the line', con.run('stty rows 24 cols 80 && stty size'), '24 80\n')
    con.type('vi /tmp/f\r')
    wait_screen(con, lambda rows: rows[:3] == ['one', 'two', '~'] and rows[-1].startswith('- /tmp/f 1/2'),
                "vi's view of the file")
    for keys, mode in (('A', r'I /tmp/f'), ('X' + ESC, r'- /tmp/f \[Modified\]'),
                       ('Go', r'I /tmp/f'), ('three' + ESC, r'- /tmp/f \[Modified\] 3/3')):
        mark = con.mark()
        con.type(keys)
        con.wait_for(mode, mark, what='vi after %r' % keys)
    mark = con.mark()
    con.type(':wq\r')
    con.wait_for(r"'/tmp/f' 3L, 15C", mark, what="vi's write message")
    con.wait_for(PROMPT_AFTER_SCREEN, mark, what='the prompt after vi', programs=True)
    con.type('\r')
    con.prompt(mark)
    expect_equal('the file vi wrote', con.run('cat /tmp/f'), 'oneX\ntwo\nthree\n')


def case_less_pages_and_quits(con):
    """less shows a screenful of its input, the next one after Space and returns to the
    prompt on q."""
    boot_to_shell(con)
    con.type('seq 100 | less\r')
    # A screenful is 23 lines and less's own status line.
    wait_screen(con, lambda rows: rows[:23] == [str(i) for i in range(1, 24)] and len(rows) == 24,
                "less's first page")
    con.type(' ')
    wait_screen(con, lambda rows: rows[:23] == [str(i) for i in range(24, 47)] and len(rows) == 24,
                "less's second page")
    mark = con.mark()
    con.type('q')
    con.wait_for(PROMPT_AFTER_SCREEN, mark, what='the prompt after less', programs=True)
    con.type('\r')
    con.prompt(mark)
    expect_equal('the shell after less', con.run('echo back'), 'back\n')


def case_top_shows_itself_and_quits(con):
    """top draws the memory and CPU summary and a process table that lists the shell and
    itself, and quits on q."""
    boot_to_shell(con)
    shell = con.run('echo $$').strip()
    con.type('top\r')
    # top draws its table row by row: wait until the rows of both the shell and top itself
    # are whole, not only top's, or a screen caught mid-draw shows half the shell's row.
    rows = wait_screen(con, lambda rows: len(rows) > 5 and rows[0].startswith('Mem: ') and
                       any(r.split()[-1:] == ['top'] for r in rows[4:]) and
                       any(r.split()[:1] == [shell] and r.split()[-1:] == ['-/bin/sh']
                           for r in rows[4:]), "top's screen")
    if not (rows[1].startswith('CPU: ') and rows[2].startswith('Load average: ')):
        raise Failure("top's summary: %r" % rows[:3])
    if not re.fullmatch(r'\s*PID\s+PPID\s+USER\s+STAT\s+VSZ\s+%VSZ\s+CPU\s+%CPU\s+COMMAND', rows[3]):
        raise Failure("top's heading: %r" % rows[3])
    table = [r.split() for r in rows[4:]]
    if not any(t[0] == shell and t[-1] == '-/bin/sh' for t in table if t):
        raise Failure('top does not list the shell %s: %r' % (shell, rows[4:]))
    if not any(t[1] == shell and t[-1] == 'top' for t in table if len(t) > 1):
        raise Failure('top does not list itself under the shell: %r' % rows[4:])
    mark = con.mark()
    con.type('q')
    con.wait_for(PROMPT_AFTER_SCREEN, mark, what='the prompt after top', programs=True)
    con.type('\r')
    con.prompt(mark)


def case_clear_empties_the_screen(con):
    """clear sends the cursor home and erases the screen: the window shows only the next
    prompt."""
    boot_to_shell(con)
    con.run('seq 30')
    start = con.mark()
    con.type('clear\r')
    con.wait_for(PROMPT_AFTER_SCREEN, start, what='the prompt after clear', programs=True)
    out = con.text(start)
    expect_equal('what clear sends', out[out.index('\n') + 1:out.rindex('/ # ')], '\x1b[H\x1b[J')
    expect_equal('the window after clear', visible(con), ['/ #'])


def case_hexedit_shows_bytes_and_quits(con):
    """hexedit shows a file's bytes in hexadecimal beside their offset and quits on ^X."""
    boot_to_shell(con)
    con.run('printf ABC > /tmp/h')
    con.type('hexedit /tmp/h\r')
    wait_screen(con, lambda rows: bool(rows) and re.fullmatch(r'00000000 41 42 43\s+ABC', rows[0]) is not None,
                "hexedit's first row")
    mark = con.mark()
    con.type('\x18')
    con.wait_for(PROMPT_AFTER_SCREEN, mark, what='the prompt after hexedit', programs=True)
    con.type('\r')
    con.prompt(mark)
    expect_equal('the file after hexedit', con.run('od -An -tx1 /tmp/h'), ' 41 42 43\n')


CASES = [
    ('toolbox_vi_edits_and_saves', case_vi_edits_and_saves, None),
    ('toolbox_less_pages_and_quits', case_less_pages_and_quits, None),
    ('toolbox_top_shows_itself_and_quits', case_top_shows_itself_and_quits, None),
    ('toolbox_clear_empties_the_screen', case_clear_empties_the_screen, None),
    ('toolbox_hexedit_shows_bytes_and_quits', case_hexedit_shows_bytes_and_quits, None),
]
