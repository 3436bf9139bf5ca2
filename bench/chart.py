"""The chart of a bench_peers.py run: speed against the peers on every input
shape, and our batch calls against loops of their single calls.

    python bench/chart.py RESULTS.json OUT.svg     # or let bench_peers.py --chart draw it
"""

import json
import sys

OURS = "vona_tokenizer"
COLORS = {
    "vona_tokenizer": "#1b6ac9",
    "splintr-rs": "#e0832b",
    "tokie": "#3b9e4a",
    "kitoken": "#8d5bb8",
    "tiktoken": "#c94c4c",
    "tokenizers": "#7f7f7f",
}
BATCH_CALLS = ["encode_batch", "decode_batch", "pretokenize_batch", "reverse_pua_batch"]


def draw(sections, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    peer_rows = [r for s in sections if s["title"] != "batch calls against their loops" for r in s["rows"]]
    loop_rows = [r for s in sections if s["title"] == "batch calls against their loops" for r in s["rows"]]
    fig, axes = plt.subplots(1, 2, figsize=(15, 0.42 * max(len(peer_rows), len(loop_rows) / 2) + 3.0),
                             gridspec_kw={"width_ratios": [1.25, 1]})

    # Speed relative to ours (ours = 1): the peer's throughput over ours, on a log scale.
    ax = axes[0]
    names = [n for n in COLORS if any(n in r["times"] for r in peer_rows)]
    height = 0.8 / max(1, len(names))
    for k, name in enumerate(names):
        ys, xs = [], []
        for i, row in enumerate(peer_rows):
            if name in row["times"] and OURS in row["times"]:
                ys.append(i + k * height)
                xs.append(row["times"][OURS] / row["times"][name])
        ax.barh(ys, xs, height=height, color=COLORS[name], label=name)
    ax.set_yticks([i + 0.4 - height / 2 for i in range(len(peer_rows))])
    ax.set_yticklabels([r["label"] for r in peer_rows], fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("speed relative to vona_tokenizer (log scale; left of 1: slower than ours)")
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.07), ncol=3)
    ax.set_title("against the BPE encoders on PyPI (GPT-2 vocabulary)", fontsize=10)

    # Batch calls against their loops, grouped by input shape.
    ax = axes[1]
    shapes = []
    for row in loop_rows:
        shape = row["label"].split(", ", 1)[1]
        if shape not in shapes:
            shapes.append(shape)
    height = 0.8 / len(BATCH_CALLS)
    for k, call in enumerate(BATCH_CALLS):
        ys, xs = [], []
        for row in loop_rows:
            name, shape = row["label"].split(", ", 1)
            if name == call:
                ys.append(shapes.index(shape) + k * height)
                xs.append(row["times"]["loop"] / row["times"]["batch"])
        ax.barh(ys, xs, height=height, label=call)
    ax.set_yticks([i + 0.4 - height / 2 for i in range(len(shapes))])
    ax.set_yticklabels(shapes, fontsize=8)
    ax.invert_yaxis()
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("loop of single calls time / batch call time")
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.07), ncol=2)
    ax.set_title("batch calls against loops of their single calls (2 cores)", fontsize=10)

    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[0], encoding="utf-8") as f:
        draw(json.load(f)["sections"], argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
