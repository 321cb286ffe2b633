"""What the tests of the build's assembly passes (scripts/multiple-words.py,
scripts/vararg-calls.py, scripts/small-data.py, scripts/outline.py) share: the image's target, and one pass over one
file of assembly."""
import os
import subprocess
import sys

TARGET = ['--target=powerpc-unknown-none-elf', '-mcpu=e500', '-msoft-float', '-mno-altivec']


def rewrite_file(script, path, text, *args):
    """Writes TEXT to PATH, runs SCRIPT over it with ARGS and returns what the pass wrote, which
    must still assemble."""
    with open(path, 'w') as f:
        f.write(text)
    subprocess.run([sys.executable, script, *args, path], check=True)
    with open(path) as f:
        out = f.read()
    subprocess.run(['clang', *TARGET, '-c', path, '-o', path + '.o'], check=True)
    return out


def compiled(directory, source, flags=('-Os',)):
    """The compiler's assembly of the C++ SOURCE for the image's target with FLAGS, written and
    read in DIRECTORY as m.cpp and m.s."""
    src = os.path.join(directory, 'm.cpp')
    with open(src, 'w') as f:
        f.write(source)
    asm = os.path.join(directory, 'm.s')
    subprocess.run(['clang++', *TARGET, *flags, '-ffreestanding', '-S', src, '-o', asm], check=True)
    with open(asm) as f:
        return f.read()
