"""Writes the answer a service would give to listing one folder of COUNT
entries: the envelope {"success":true,"result":[...]} with one entry per file or
folder, compact, as UTF-8.

    python3 make_listing.py FOLDER OUT COUNT

The names are what a shared office folder holds: camera pictures, documents
named in Spanish with accents, a few with quotes or a backslash (which need
escapes in JSON), one folder in twenty. Sizes, dates and identifiers are
drawn from a fixed seed, so every run writes the same bytes.
"""
import json
import random
import sys

folder, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(20261216)
words = ["Informe", "trimestral", "Factura", "Presupuesto", "Contrato", "Acta", "reunión", "Propuesta",
         "diseño", "Plano", "Memoria", "año", "Nómina", "cliente", "Revisión", "final", "borrador",
         "Presentación", "Balance", "Inventario", "Pedido", "Albarán", "Catálogo", "Fotos", "obra", "copia"]
kinds = [(".pdf", "application/pdf")] * 4 + [(".jpg", "image/jpeg")] * 3 + [
    (".png", "image/png"), (".txt", "text/plain"), (".zip", "application/zip"), (".mp4", "video/mp4"),
    (".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document")]


def identifier():
    return "%012x" % rng.getrandbits(48)


def stem_and_kind(i):
    r = rng.random()
    if r < 0.5:
        return "IMG_%05d" % i, (".jpg", "image/jpeg")
    stem = " ".join(rng.choice(words) for _ in range(rng.randint(1, 2)))
    if r < 0.51:
        stem += ' "copia"'
    if r < 0.502:
        stem += " \\ respaldo"
    # The number keeps every name of the folder distinct.
    return "%s %d" % (stem, i), rng.choice(kinds)


entries = []
for i in range(count):
    stem, (extension, media_type) = stem_and_kind(i)
    date = "%04d-%02d-%02dT%02d:%02d:%02dZ" % (rng.randint(2015, 2026), rng.randint(1, 12), rng.randint(1, 28),
                                              rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
    if rng.random() < 0.05:
        entries.append({"path": folder + "/" + stem, "name": stem, "type": "directory",
                        "mediaType": "httpd/unix-directory", "updatedAt": date})
        continue
    name = stem + extension
    entries.append({"path": folder + "/" + name, "name": name, "type": "file", "size": rng.randint(0, 50_000_000),
                    "mediaType": media_type, "updatedAt": date, "vaultFileId": identifier(),
                    "vaultFileVersionId": identifier()})
with open(out, "w", encoding="utf-8") as f:
    json.dump({"success": True, "result": entries}, f, ensure_ascii=False, separators=(",", ":"))
