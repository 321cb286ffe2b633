"""What the tests of the build's assembly passes (scripts/multiple-words.py, scripts/outline.py)
share: the image's target, and one pass over one file of assembly."""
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
