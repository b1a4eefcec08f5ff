#!/usr/bin/python3
"""Builds a yt-dlp zip application, as yt-dlp's releases ship one, from
Debian's own yt_dlp package, reporting the version given.

The modules go in compiled (and the archive names this Python), so that each
run of the copy starts as fast as Debian's own yt-dlp: the tests run these
copies many times.

Usage: make_yt_dlp_zipapp.py FOLDER VERSION...
writes FOLDER/yt-dlp-VERSION for each version (compiling the package once).
"""
import importlib.util
import marshal
import os
import re
import sys
import zipfile

import yt_dlp

folder, versions = sys.argv[1], sys.argv[2:]
package = os.path.dirname(yt_dlp.__file__)


def compiled(source, member):
    code = compile(source, member, 'exec', dont_inherit=True)
    # A timestamp .pyc with no source beside it is loaded unchecked.
    header = importlib.util.MAGIC_NUMBER + bytes(4) + bytes(4) + len(source).to_bytes(4, 'little')
    return header + marshal.dumps(code)


members = {}
version_source = b''
for parent, subfolders, files in os.walk(package):
    subfolders[:] = sorted(d for d in subfolders if d != '__pycache__')
    for name in sorted(files):
        if not name.endswith('.py'):
            continue
        path = os.path.join(parent, name)
        member = 'yt_dlp/' + os.path.relpath(path, package)
        with open(path, 'rb') as source:
            data = source.read()
        if member == 'yt_dlp/version.py':
            version_source = data
        else:
            members[member + 'c'] = compiled(data, member)

for version in versions:
    output = os.path.join(folder, 'yt-dlp-' + version)
    with open(output, 'wb') as f:
        f.write(b'#!' + sys.executable.encode() + b'\n')
        with zipfile.ZipFile(f, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
            for member, data in members.items():
                archive.writestr(member, data)
            data = re.sub(rb"__version__ = '[^']*'",
                          b"__version__ = '" + version.encode() + b"'", version_source)
            archive.writestr('yt_dlp/version.pyc', compiled(data, 'yt_dlp/version.py'))
            archive.writestr('__main__.py', 'import yt_dlp\nyt_dlp.main()\n')
    os.chmod(output, 0o755)
