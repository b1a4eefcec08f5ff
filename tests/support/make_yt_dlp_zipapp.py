#!/usr/bin/python3
"""Builds a yt-dlp zip application, as yt-dlp's releases ship one, from
Debian's own yt_dlp package, reporting the version given.

Usage: make_yt_dlp_zipapp.py OUTPUT VERSION
"""
import os
import re
import sys
import zipfile

import yt_dlp

output, version = sys.argv[1], sys.argv[2]
package = os.path.dirname(yt_dlp.__file__)
with open(output, 'wb') as f:
    f.write(b'#!/usr/bin/env python3\n')
    with zipfile.ZipFile(f, 'w', zipfile.ZIP_DEFLATED) as archive:
        for folder, subfolders, files in os.walk(package):
            subfolders[:] = sorted(d for d in subfolders if d != '__pycache__')
            for name in sorted(files):
                if not name.endswith('.py'):
                    continue
                path = os.path.join(folder, name)
                member = 'yt_dlp/' + os.path.relpath(path, package)
                with open(path, 'rb') as source:
                    data = source.read()
                if member == 'yt_dlp/version.py':
                    data = re.sub(rb"__version__ = '[^']*'",
                                  b"__version__ = '" + version.encode() + b"'", data)
                archive.writestr(member, data)
        archive.writestr('__main__.py', 'import yt_dlp\nyt_dlp.main()\n')
os.chmod(output, 0o755)
