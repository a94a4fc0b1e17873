"""Pictures of a result (matplotlib, optional dependency, imported when used)."""

from __future__ import annotations

from collections import defaultdict


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")  # files only, no screen needed
    import matplotlib.pyplot as plt

    return plt


def plot_f4_histogram(result: dict, path, bins: int = 50):
    """Histogram of the per-water F4 values, written to `path` (PNG)."""
    plt = _pyplot()
    values = [w["f4"] for w in result["f3f4"]["per_water"] if w["f4"] is not None]
    figure, axes = plt.subplots(figsize=(5, 3.5), dpi=120)
    axes.hist(values, bins=bins, range=(-1.0, 1.0), color="#3a7bbf")
    mean = result["f3f4"]["f4_mean"]
    if mean is not None:
        axes.axvline(mean, color="#c0392b", linestyle="--", label=f"mean {mean:.3f}")
        axes.legend()
    axes.set_xlabel("F4")
    axes.set_ylabel("waters")
    axes.set_title(f"F4 of {len(values)} waters")
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return path


def plot_cage_centres(result: dict, path, box=None):
    """Cage centres in 3D, coloured by cage type, written to `path` (PNG)."""
    plt = _pyplot()
    by_type = defaultdict(list)
    for cage in result["cages"]:
        centre = cage["center"]
        if box is not None:
            # Centres follow their unwrapped cages; show them inside the box.
            centre = tuple(c % length if length > 0 else c for c, length in zip(centre, box))
        by_type[cage["cage_type"]].append(centre)
    figure = plt.figure(figsize=(5.5, 5), dpi=120)
    axes = figure.add_subplot(projection="3d")
    for name in sorted(by_type):
        xs, ys, zs = zip(*by_type[name])
        axes.scatter(xs, ys, zs, s=30, label=f"{name} ({len(xs)})", depthshade=True)
    if box is not None:
        axes.set_xlim(0, box[0])
        axes.set_ylim(0, box[1])
        axes.set_zlim(0, box[2])
    axes.set_xlabel("x / nm")
    axes.set_ylabel("y / nm")
    axes.set_zlabel("z / nm")
    if by_type:
        axes.legend(loc="upper left", fontsize="small")
    axes.set_title("cage centres")
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return path
