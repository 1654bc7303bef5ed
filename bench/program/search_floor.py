"""The floor of the search route: what a search needs at least, done with
numpy and SQLite FTS5 over the program's own data, timed per query in one
process.

For each query: the top chunks by cosine over the vector matrix (one
matrix product with rows normalised once at load), the full-text phrase
query on the program's database (the trigram index, the owner's rows,
ranked), and the rows of the answer's items read.

    search_floor.py DB OWNER MATRIX DIM QUERIES_JSON QUERY_VECTORS TOP_K

Prints {"match_ms": ..., "nomatch_ms": ...}: the mean per query of the
matching and of the non-matching queries.
"""

import json
import sqlite3
import sys
import time

import numpy


def main():
    db_path, owner, matrix_path, dim, queries_path, vectors_path, top_k = sys.argv[1:8]
    dim, top_k = int(dim), int(top_k)
    matrix = numpy.fromfile(matrix_path, dtype=numpy.float32).reshape(-1, dim)
    matrix /= numpy.linalg.norm(matrix, axis=1, keepdims=True)
    with open(queries_path, encoding="utf-8") as f:
        queries = json.load(f)
    vectors = numpy.fromfile(vectors_path, dtype=numpy.float32).reshape(-1, dim)
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    phrase_sql = (
        "SELECT m.id FROM memory_items_fts JOIN memory_items m ON m.rowid = memory_items_fts.rowid "
        "WHERE memory_items_fts MATCH ? AND ifnull(m.owner_id, '') = ? "
        "ORDER BY memory_items_fts.rank, m.id LIMIT 60")
    rows_sql = "SELECT id, title, content, summary, tags, created_at FROM memory_items WHERE id = ?"

    def search(text, vector):
        scores = matrix @ (vector / numpy.linalg.norm(vector))
        top = numpy.argpartition(-scores, top_k)[:top_k]
        top = top[numpy.argsort(-scores[top])]
        phrase = '"' + text.replace('"', '""') + '"'
        ids = [row[0] for row in db.execute(phrase_sql, (phrase, owner))]
        answer = ids[:5] or [f"item-{i}" for i in top[:5]]
        for item_id in answer:
            db.execute(rows_sql, (item_id,)).fetchall()

    def mean_ms(texts, offset):
        start = time.perf_counter()
        for i, text in enumerate(texts):
            search(text, vectors[offset + i])
        return (time.perf_counter() - start) * 1000 / len(texts)

    matching, nothing = queries["matching"], queries["nothing"]
    search(matching[0], vectors[0])  # the first query pays for opening and paging in
    print(json.dumps({"match_ms": mean_ms(matching, 0), "nomatch_ms": mean_ms(nothing, len(matching))}))


if __name__ == "__main__":
    main()
