"""The reader of the parameter-file syntax, the float32 rounding of reals, and the mesh of grid.nml."""
import unittest

import numpy as np

from tests import support  # noqa: F401  (puts tools/ on the path)
from mhdtools import Mesh, MeshError
from mhdtools.mesh import GRID_VARIABLES
from mhdtools.namelist import NamelistError, parse_real, read_group, real_text

MODEL = {"amp": ("real", [1.0, 0.13, 0.0169]), "kv": ("real", [1.0, 4.0, 16.0])}


def bits(v):
    return int(np.array(v, dtype=np.float32).view(np.uint32))


class Syntax(unittest.TestCase):
    def test_group_texts(self):
        # (text, group, expected values of the variables that change)
        cases = [
            ("&grid mx=8 my=4 mz=2 /", "grid", {"mx": 8, "my": 4, "mz": 2}),
            ("&GRID\n  MX = 8,\n  My=4\n,mz\n=\n2\n/", "grid", {"mx": 8, "my": 4, "mz": 2}),
            ("! mx = 99\n&grid mx = 8 ! my = 99\n my = 4 mz = 2 sx = 2.5E-1 sy = 4D0 sz = 3 /",
             "grid", {"mx": 8, "sx": 0.25, "sy": 4.0, "sz": 3.0}),
            ("&grid_x mx = 1 / text between &grid, mx = 8 /", "grid", {"mx": 8}),
            ("&grid mx = 8 / &grid mx = 9 /", "grid", {"mx": 8}),          # the first group counts
            ("&grid sx = -.5e+1, sy = +7. /", "grid", {"sx": -5.0, "sy": 7.0}),
            ("&grid mx=8/", "grid", {"mx": 8, "my": 0}),                     # closing slash right after
            ("&init_model kv = 2. /", "init_model", {"kv": [2.0, 4.0, 16.0]}),
            ("&init_model kv(2) = 8. /", "init_model", {"kv": [1.0, 8.0, 16.0]}),
            ("&init_model kv = 1., , 9. amp(3)=0 /", "init_model", {"kv": [1.0, 4.0, 9.0], "amp": [1.0, 0.13, 0.0]}),
            ("&init_model kv = 3*2. /", "init_model", {"kv": [2.0, 2.0, 2.0]}),
            ("&init_model /", "init_model", {"kv": [1.0, 4.0, 16.0]}),
        ]
        for text, group, want in cases:
            with self.subTest(text=text):
                v = read_group(text, group, GRID_VARIABLES if group == "grid" else MODEL)
                for name, value in want.items():
                    self.assertEqual(np.float32(v[name]).tolist() if isinstance(value, list) else v[name],
                                     np.float32(value).tolist() if isinstance(value, list) else value)

    def test_errors_name_file_line_group_and_variable(self):
        cases = [
            ("&mhd /", "run/grid.nml: group &grid not found"),
            ("&init_model mx = 1 /", "group &grid not found"),   # &grid must not match a longer name
            ("&grid mx = 8\n mq = 1 /", "run/grid.nml:2: group &grid: unknown variable 'mq'"),
            ("&grid mx = 8.5 /", "run/grid.nml:1: group &grid: mx = '8.5' is not an integer"),
            ("&grid\n\n sx = 1.0.0 /", "run/grid.nml:3: group &grid: sx = '1.0.0' is not a real"),
            ("&grid sx = 1e39 /", "sx = '1e39' is not a real"),
            ("&grid mx = 8", "is not closed by '/'"),
            ("&grid mx = /", "mx: no value"),
            ("&grid mx = 1, 2 /", "mx: more than 1 value"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(NamelistError) as cm:
                    read_group(text, "grid", GRID_VARIABLES, "run/grid.nml")
                self.assertIn(message, str(cm.exception))
        with self.assertRaisesRegex(NamelistError, r"kv\(4\): index outside 1 to 3"):
            read_group("&init_model kv(4) = 1. /", "init_model", MODEL)


class Reals(unittest.TestCase):
    def test_shortest_text_reads_back_to_the_same_float32(self):
        rng = np.random.default_rng(7)
        values = np.concatenate([
            rng.integers(0, 0x7F800000, 3000, dtype=np.uint32).view(np.float32),  # all magnitudes
            np.float32([1.0 / 3.0, 0.1, 1.6666666, 8e-6, np.finfo(np.float32).max, 1.4e-45])])
        for v in values:
            t = real_text(v)
            self.assertEqual(bits(parse_real(t)), bits(v), t)
            self.assertEqual(bits(parse_real("-" + t)), bits(-v), t)

    def test_decimals_round_once_to_nearest_even(self):
        # The exact midpoints between neighbouring float32 values go to the even one; a hair above
        # goes up. A decimal first rounded to double and then to float32 gets some of these wrong.
        one = np.float32(1.0)
        up = np.nextafter(one, np.float32(2))           # 1 + 2^-23, odd
        mid = "1.000000059604644775390625"               # 1 + 2^-24, exactly between
        self.assertEqual(parse_real(mid), one)
        self.assertEqual(parse_real(mid + "0000000000000000000000001"), up)
        mid2 = "1.000000178813934326171875"              # between 1 + 2^-23 and 1 + 2^-22
        self.assertEqual(parse_real(mid2), np.nextafter(up, np.float32(2)))
        # Double rounding trap: a decimal just above a float32 midpoint whose nearest double is the
        # midpoint itself.
        trap = "1.0000000596046448"
        self.assertEqual(float(trap), 1.0 + 2.0 ** -24)
        self.assertEqual(parse_real(trap), up)
        self.assertEqual(parse_real("0.1"), np.float32(0.1))
        self.assertEqual(parse_real("1d-46"), 0.0)
        self.assertEqual(parse_real("3.4028235e38"), np.finfo(np.float32).max)
        self.assertIsNone(parse_real("3.4028236e38"))


class MeshOfGridFile(unittest.TestCase):
    def test_solver_layout_and_own_text_read_back(self):
        text = "&grid\n mx = 64\n my = 3\n mz = 1\n sx = 1.\n sy = 1.\n sz = 2.5\n mpi_mx = 1\n mpi_my = 0\n mpi_mz = 1\n/\n"
        m = Mesh.from_text(text)
        self.assertEqual((m.mx, m.my, m.mz, m.shape), (64, 3, 1, (1, 3, 64)))
        self.assertEqual(Mesh.from_text(m.to_text()), m)
        # dx = float32(sx/mx) and centres x(i) = dx (i-1), as the solver has them
        self.assertEqual(m.dx, np.float32(0.015625))
        self.assertEqual(m.x[-1], np.float32(0.984375))
        self.assertEqual(m.lower[0], np.float32(-0.0078125))
        self.assertEqual(m.dy, np.float32(1.0 / 3.0))
        self.assertEqual(m.y[2], np.float32(2.0 * np.float64(m.dy)))

    def test_positions_are_half_cells_below_the_centres(self):
        m = Mesh(8, 4, 2, sx=2.0, sy=1.0, sz=0.5)
        dx, dy, dz = (np.float64(d) for d in m.spacing)
        x, y, z = (c.astype(np.float64) for c in (m.x, m.y, m.z))
        want = {"centre": (x, y, z), "xface": (x - dx / 2, y, z), "yface": (x, y - dy / 2, z),
                "zface": (x, y, z - dz / 2), "xedge": (x, y - dy / 2, z - dz / 2),
                "yedge": (x - dx / 2, y, z - dz / 2), "zedge": (x - dx / 2, y - dy / 2, z)}
        for pos, (wx, wy, wz) in want.items():
            with self.subTest(position=pos):
                cx, cy, cz = m.coords(pos)
                np.testing.assert_array_equal(cx, wx)
                np.testing.assert_array_equal(cy, wy)
                np.testing.assert_array_equal(cz, wz)
        for field, pos in (("rho", "centre"), ("px", "xface"), ("by", "yface"), ("bz", "zface")):
            np.testing.assert_array_equal(np.concatenate(m.coords(field)), np.concatenate(m.coords(pos)))
        X, Y, Z = m.grid("xface")
        self.assertEqual((X + Y + Z).shape, m.shape)

    def test_bad_grid_files(self):
        for text, message in (("&grid mx = 8, my = 8 /", "grid.nml: group &grid: mz = 0"),
                              ("&grid mx = 8 my = 8 mz = 8 nx = 3 /", "unknown variable 'nx'"),
                              ("", "group &grid not found")):
            with self.subTest(text=text), self.assertRaises(MeshError) as cm:
                Mesh.from_text(text)
            self.assertIn(message, str(cm.exception))


if __name__ == "__main__":
    unittest.main()
