"""Keeping a fitted classifier: save/load and pickling restore it without refitting."""

import io
import pickle
import zipfile

import numpy as np
import numpy.lib.format as npformat
import pytest

from qov_native import PyDensityClassifier, load_classifier, save_classifier
from qov_native.datasets import clustered_embeddings
from qov_native.persist import FORMAT_VERSION

GETTERS = [
    "get_bucket_ids",
    "get_bucket_sizes",
    "get_centroid_similarities",
    "get_isolation_scores",
    "get_stability_scores",
    "get_eigenvalues",
    "get_hyperplanes",
]


def fitted(fit="fit"):
    x = clustered_embeddings(n=700, dim=20, clusters=9, seed=6)
    c = PyDensityClassifier(20, num_bits=7, seed=1234, num_stability_seeds=3)
    getattr(c, fit)(x)
    return c, x


def via_file(c, tmp_path):
    save_classifier(c, tmp_path / "c.npz")
    return load_classifier(tmp_path / "c.npz")


def via_pickle(c, tmp_path):
    return pickle.loads(pickle.dumps(c))


@pytest.mark.parametrize("restore", [via_file, via_pickle])
@pytest.mark.parametrize("fit", ["fit", "fit_raw_pca", "fit_itq"])
def test_fitted_classifier_round_trips(tmp_path, restore, fit):
    c, x = fitted(fit)
    c.voronoi_refine(x)  # a refined classifier keeps its refined buckets too
    back = restore(c, tmp_path)
    assert back.is_fitted()
    for getter in GETTERS:
        np.testing.assert_array_equal(getattr(back, getter)(), getattr(c, getter)(), getter)
    assert str(back.report()) == str(c.report())
    assert repr(back) == repr(c)
    # The restored classifier works on: the same analyses give the same results.
    assert str(back.multi_resolution_analysis()) == str(c.multi_resolution_analysis())
    assert back.voronoi_refine(x) == c.voronoi_refine(x)
    np.testing.assert_array_equal(back.get_bucket_ids(), c.get_bucket_ids())


@pytest.mark.parametrize("restore", [via_file, via_pickle])
def test_settings_survive_so_a_refit_is_identical(tmp_path, restore):
    c, x = fitted()
    fresh = PyDensityClassifier(20, num_bits=7, seed=1234, num_stability_seeds=3)
    unfitted = restore(fresh, tmp_path)
    assert not unfitted.is_fitted() and repr(unfitted) == "DensityClassifier(fitted=False)"
    unfitted.fit(x)
    for getter in GETTERS:
        np.testing.assert_array_equal(getattr(unfitted, getter)(), getattr(c, getter)(), getter)
    with pytest.raises(ValueError, match="Embedding dimension mismatch: expected 20, got 21"):
        unfitted.fit(np.ones((3, 21), np.float32))


def test_newer_file_format_is_refused_clearly(tmp_path):
    c, _ = fitted()
    save_classifier(c, tmp_path / "c.npz")
    with np.load(tmp_path / "c.npz") as a:
        parts = {k: a[k] for k in a.files}
    parts["version"] = np.array(FORMAT_VERSION + 1)
    parts["written_by"] = np.array("9.0.0")
    np.savez(tmp_path / "new.npz", **parts)
    with pytest.raises(ValueError, match=r"format version 2 \(by qov_native 9\.0\.0\); this "
                       r"qov_native reads versions up to 1"):
        load_classifier(tmp_path / "new.npz")


def corrupt(state, at, value):
    b = bytearray(state)
    b[at : at + len(value)] = value
    return bytes(b)


# Offsets in the state layout: magic 0, layout version 4, settings from 8, flags at 40,
# bucket count at 48, arrays from 88.
@pytest.mark.parametrize(
    "change,message",
    [
        (lambda s: s[:-1], "counts run past the end"),
        (lambda s: s + b"\0", "1 bytes left over"),
        (lambda s: s[:10], "too short"),
        (lambda s: corrupt(s, 0, b"XXXX"), "not a classifier state"),
        (lambda s: corrupt(s, 4, (2).to_bytes(4, "little")), "layout 2 is newer"),
        (lambda s: corrupt(s, 16, (65).to_bytes(8, "little")), "num_bits must be at most 64"),
        (lambda s: corrupt(s, 8, (0).to_bytes(8, "little")), "embedding_dim must be at least 1"),
        (lambda s: corrupt(s, 41, b"\x07"), "bad flags"),
        # The first bucket size, right after the 700 bucket ids.
        (lambda s: corrupt(s, 88 + 8 * 700, (999).to_bytes(4, "little")),
         "bucket size of item 0 disagrees"),
        (lambda s: corrupt(s, 48, (3).to_bytes(8, "little")), "bucket count disagrees"),
    ],
)
def test_damaged_state_is_refused_and_leaves_the_classifier(change, message):
    c, _ = fitted()
    state = c._export_state()
    target = PyDensityClassifier(5, num_bits=3)
    with pytest.raises(ValueError, match=message):
        target._import_state(change(state))
    assert repr(target) == "DensityClassifier(fitted=False)"
    target._import_state(state)
    np.testing.assert_array_equal(target.get_bucket_ids(), c.get_bucket_ids())


def test_state_must_be_bytes():
    with pytest.raises(TypeError, match="must be bytes"):
        PyDensityClassifier(4)._import_state("state")


def test_files_that_are_not_saved_classifiers_are_refused(tmp_path):
    np.savez(tmp_path / "other.npz", a=np.arange(3))
    (tmp_path / "text.npz").write_text("hello")
    for name in ("other.npz", "text.npz"):
        with pytest.raises(ValueError, match="not a saved classifier"):
            load_classifier(tmp_path / name)
    with pytest.raises(FileNotFoundError):
        load_classifier(tmp_path / "missing.npz")


def saved_parts(tmp_path):
    """The members of a saved classifier's file, its bytes and its state."""
    c, _ = fitted()
    save_classifier(c, tmp_path / "c.npz")
    with np.load(tmp_path / "c.npz") as a:
        parts = {k: a[k] for k in a.files}
    return parts, (tmp_path / "c.npz").read_bytes(), c._export_state()


def with_members(**changes):
    """A file of the saved members with some replaced (a function of the saved member gives the
    new one; None leaves the member out)."""

    def make(path, parts, data, state):
        members = dict(parts)
        for name, change in changes.items():
            members[name] = change(parts[name]) if callable(change) else change
        np.savez(path, **{k: v for k, v in members.items() if v is not None})

    return make


def cut_at(fraction):
    def make(path, parts, data, state):
        path.write_bytes(data[: int(len(data) * fraction)])

    return make


def flipped_state_byte(path, parts, data, state):
    damaged = bytearray(data)
    damaged[data.find(state) + len(state) // 2] ^= 0xFF
    path.write_bytes(bytes(damaged))


def forged_state_shape(path, parts, data, state):
    # A state member whose header claims 2^40 bytes but holds a few: nothing may be sized by it.
    header = io.BytesIO()
    npformat.write_array_header_1_0(
        header, {"descr": "|u1", "fortran_order": False, "shape": (1 << 40,)}
    )
    with zipfile.ZipFile(path, "w") as z:
        for name in ("format", "version", "written_by"):
            member = io.BytesIO()
            np.save(member, parts[name])
            z.writestr(f"{name}.npy", member.getvalue())
        z.writestr("state.npy", header.getvalue() + b"\0" * 16)


@pytest.mark.parametrize(
    "make,message",
    [
        (lambda path, *_: path.write_bytes(b""), "not a saved classifier (the file is empty)"),
        (cut_at(0.5), "not a zip archive: truncated"),
        (cut_at(0.999), "not a zip archive: truncated"),
        (flipped_state_byte, "the 'state' member cannot be read (Bad CRC-32"),
        (with_members(state=None), "the 'state' member is missing"),
        (with_members(version=None), "the 'version' member is missing"),
        (with_members(format=np.array([1, 2])), "the 'format' member holds a int64 array"),
        (with_members(version=np.array("one")), "the 'version' member holds a <U3 array"),
        (with_members(version=np.array(1.5)), "the 'version' member holds a float64 array"),
        (with_members(version=np.array([1, 1])), "'version' member holds a int64 array of "
                                                 "shape (2,"),
        (with_members(state=lambda s: s.reshape(1, -1)), "'state' member holds a uint8 array of "
                                                         "shape (1, "),
        (with_members(state=lambda s: s.astype(np.float32)), "'state' member holds a float32"),
        (forged_state_shape, "'state' member's (1099511627776,) uint8 array needs 1099511627776 "
                             "bytes after its header; the member holds 16"),
        (with_members(state=lambda s: s[:-1]), "damaged classifier file: Invalid classifier state"),
    ],
)
def test_damaged_files_give_one_clear_error_naming_the_file(tmp_path, make, message):
    parts, data, state = saved_parts(tmp_path)
    path = tmp_path / "damaged.npz"
    make(path, parts, data, state)
    with pytest.raises(ValueError) as refused:
        load_classifier(path)
    assert str(refused.value).startswith(f"{path}: "), refused.value
    assert message in str(refused.value)
