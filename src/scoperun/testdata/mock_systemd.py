#!/usr/bin/python3
"""A stand-in for systemd's manager on a private bus, for what the real one
cannot be made to do on demand (the wrapper's other unit tests run against a
real systemd in a throw-away box, tests/e2e/box_test.cpp).

Usage: mock_systemd.py BUS_ADDRESS CALLS_FILE CGROUP_ROOT

Implements StartTransientUnit and ResetFailedUnit of
org.freedesktop.systemd1.Manager, appends every call as one JSON line to
CALLS_FILE, and answers according to the unit name:
  *hang*    a job is returned, JobRemoved never comes
  *early*   JobRemoved "done" sent before the method's reply
  anything else: JobRemoved "done" shortly after the reply
It models the two kinds of unit the wrapper asks for, as the real manager
places them, and refuses every other kind rather than answer unlike it:
  a slice gets its group below CGROUP_ROOT nested by its name (a-b.slice in
    a.slice/a-b.slice);
  a scope must come with PIDs (the manager refuses a scope without
    processes, with the real one's answer) and gets its group below the
    slice of its Slice property
    (system.slice when it has none); its PIDs are moved there when the
    directory is a real cgroup.
Units are not remembered: every start makes its group (an existing unit and
its "UnitExists" answer are tested against the real manager).
Prints "ready" once the name is owned.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"


def plain(v):
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Array, list)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(v)
    return str(v)


def slice_dir(name):
    if "-" not in name:
        return name
    parts = name[: -len(".slice")].split("-")
    return "/".join("-".join(parts[: i + 1]) + ".slice" for i in range(len(parts)))


def invalid_args(text):
    return dbus.exceptions.DBusException(text, name="org.freedesktop.DBus.Error.InvalidArgs")


class Manager(dbus.service.Object):
    def __init__(self, bus, calls, root):
        super().__init__(bus, "/org/freedesktop/systemd1")
        self.calls = calls
        self.root = root
        self.next_job = 1

    def record(self, entry):
        with open(self.calls, "a") as f:
            f.write(json.dumps(entry) + "\n")

    @dbus.service.method(MANAGER, in_signature="ssa(sv)a(sa(sv))", out_signature="o")
    def StartTransientUnit(self, name, mode, props, aux):
        name = str(name)
        properties = [[str(k), plain(v)] for k, v in props]
        self.record({"method": "StartTransientUnit", "name": name, "mode": str(mode),
                     "properties": properties, "aux": len(aux)})
        values = dict(properties)
        pids = []
        if name.endswith(".slice"):
            group = slice_dir(name)
        elif name.endswith(".scope"):
            pids = values.get("PIDs", [])
            if not pids:  # the real manager's answer, word for word
                raise dbus.exceptions.DBusException(
                    "Unit %s failed to load properly, please adjust/correct and reload service manager: "
                    "No such file or directory" % name, name="org.freedesktop.DBus.Error.FileNotFound")
            parent = values.get("Slice", "system.slice")
            if not parent.endswith(".slice"):
                raise invalid_args("Unit name '%s' is not a slice" % parent)
            group = slice_dir(parent) + "/" + name
        else:
            raise dbus.exceptions.DBusException(
                "the mock manager models slices and scopes only, not " + name,
                name="org.freedesktop.DBus.Error.NotSupported")
        job_id = self.next_job
        self.next_job += 1
        job = dbus.ObjectPath("/org/freedesktop/systemd1/job/%d" % job_id)
        if "hang" in name:
            return job
        path = os.path.join(self.root, group)
        os.makedirs(path, exist_ok=True)
        if os.path.exists(os.path.join(path, "cgroup.procs")):
            for pid in pids:
                with open(os.path.join(path, "cgroup.procs"), "w") as f:
                    f.write(str(pid))
        if "early" in name:
            self.JobRemoved(dbus.UInt32(job_id), job, name, "done")
        else:
            GLib.timeout_add(20, lambda: self.JobRemoved(dbus.UInt32(job_id), job, name, "done") and False)
        return job

    @dbus.service.method(MANAGER, in_signature="s", out_signature="")
    def ResetFailedUnit(self, name):
        self.record({"method": "ResetFailedUnit", "name": str(name)})

    @dbus.service.signal(MANAGER, signature="uoss")
    def JobRemoved(self, job_id, job, unit, result):
        pass


def main():
    address, calls, root = sys.argv[1:4]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName("org.freedesktop.systemd1", bus)
    Manager(bus, calls, root)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
