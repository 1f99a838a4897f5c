# The data sets of the snapshot benchmarks, made deterministically in WORK:
# text/ (SIZE MiB of CSV-like lines), random/ (SIZE MiB incompressible) and
# small/ (FILES files of 1-16 KiB in directories of 1000).
# Usage: python3 bench/volume_data.py WORK SIZE_MIB FILES
import os, random, sys
work, size, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1)
os.makedirs(f"{work}/text"); os.makedirs(f"{work}/random"); os.makedirs(f"{work}/small")
words = [("w%d" % i).encode() for i in range(5000)]
with open(f"{work}/text/log.csv", "wb") as f:
    line = 0
    chunk = []
    total = 0
    while total < size << 20:
        s = b"%d,2026-01-01T00:%02d:%02d,%s,%s,%d\n" % (line, line // 60 % 60, line % 60,
             rnd.choice(words), rnd.choice(words), rnd.randrange(1 << 20))
        chunk.append(s); total += len(s); line += 1
        if len(chunk) == 100000:
            f.write(b"".join(chunk)); chunk = []
    f.write(b"".join(chunk))
with open(f"{work}/random/blob", "wb") as f:
    for _ in range(size):
        f.write(os.urandom(1 << 20))
for i in range(files):
    d = f"{work}/small/d{i // 1000:03d}"
    if i % 1000 == 0: os.makedirs(d)
    with open(f"{d}/f{i:06d}", "wb") as f:
        f.write(bytes(rnd.randrange(97, 123) for _ in range(rnd.randrange(1024, 16385) // 64)) * 64)
