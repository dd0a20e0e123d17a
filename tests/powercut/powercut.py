#!/usr/bin/env python3
"""Power cuts in a virtual machine while the updater works.

A killed process keeps what it wrote in the page cache; a power cut loses everything the kernel has
not written to the disk yet. So the guest, a Debian 12 system made by scripts/setup-powercut, runs
an update (or a failing one, which ends in a restore) with the project's updater and the stand-in
tool that deletes the whole old version before it writes the new one, without fsync. The host
kills qemu, SIGKILL, at a moment drawn from a plan that covers every stage. The guest boots again,
does what the next login does (the updater's login entry through gio, or else the updater once
more), compares the installation with the old and the new version and looks for what the updater
may have left. Every round must end exactly old or exactly new, with nothing of the updater's
left and a clean file system.

    powercut.py --image DIR --work DIR prepare --updater P --client P --tool P
        makes the round's disk (the programs, the sample installation, the tool's scenarios, the
        guest's script) and finds the accelerator that starts the guest (KVM when it works, else
        software emulation); exit code 77 when none does.
    powercut.py --image DIR --work DIR round STAGE
        runs the plan's round for STAGE, and, with UPDATER_POWERCUT_ROUNDS above the plan's
        length, every further round that falls to it, with a cut drawn at random within the stage.
    powercut.py stages
        prints the plan's stages, one a line (the CTest entries).

UPDATER_POWERCUT_ACCEL=kvm|tcg skips the search for an accelerator.
"""

import argparse
import dataclasses
import json
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SKIP = 77
GUEST_SCRIPT = Path(__file__).with_name('guest-round')
# Where the guest puts a copy of the new version that the desktop user may read, for the tool.
GUEST_NEW_FILES = '/run/new-files'
MEMORY = '512M'
CPUS = '2'  # as the CTest entries' PROCESSORS say
EXPECTED_VERSION = '1.1.0'


@dataclasses.dataclass
class Stage:
    name: str
    scenario: str  # the stand-in tool's run: update or failing
    mark: str  # the start of a console line that starts the clock
    delay: float  # seconds from the mark to the cut in the plan's round
    window: tuple  # (earliest, latest) delay of a further round
    until: str  # a console line that says the stage is over; none should precede the cut


# Every stage of an update, and the first 30 s after its end: ext4 commits its journal every 5 s
# and writes a new file's data back up to 30 s after it was written.
PLAN = [
    Stage('backup', 'update', 'MARK backup-appeared', 0.05, (0.0, 0.3), 'MARK journal-appeared'),
    Stage('delete', 'update', 'LOG deleted Quorvanta', 0.4, (0.0, 1.0), 'LOG unpacked '),
    Stage('unpack', 'update', 'LOG unpacked ', 0.4, (0.0, 1.0), 'LOG Components updated'),
    Stage('restore', 'failing', 'LOG Cannot download archive', 0.1, (0.0, 0.4), 'LOG Update error: '),
    Stage('after-restore', 'failing', 'LOG Update error: ', 8.0, (0.3, 28.0), ''),
] + [
    Stage(f'after-exit-{s}s', 'update', 'MARK updater-gone', float(s), (0.3, 28.0), '')
    for s in (1, 3, 8, 15, 25)
]

# Generous limits for software emulation on a loaded machine; the guest keeps to its own.
BOOT_LIMIT = {'kvm': 120, 'tcg': 400}
VERDICT_LIMIT = {'kvm': 400, 'tcg': 900}
PROBE_LIMIT = {'kvm': 30, 'tcg': 300}


def say(text):
    print(text, flush=True)


# --- the sample installation ---------------------------------------------------------------------

def run_tool(tool, directory, steps, exit_code=0):
    """Runs the stand-in tool with the given steps in directory; the output, or an error."""
    with tempfile.NamedTemporaryFile('w', suffix='.json', delete=False) as scenario:
        json.dump({'runs': [{'steps': steps, 'exit': exit_code}]}, scenario)
    try:
        environment = dict(os.environ, QUORVANTA_FAKE_TOOL_SCENARIO=scenario.name,
                           QT_QPA_PLATFORM='minimal')
        environment.pop('QUORVANTA_FAKE_TOOL_RECORD', None)
        result = subprocess.run([tool], cwd=directory, env=environment, capture_output=True,
                                text=True)
    finally:
        os.unlink(scenario.name)
    if result.returncode != exit_code:
        raise RuntimeError(f'the stand-in tool failed in {directory}: {result.stderr.strip()}')
    return result.stdout


def write(path, data, mode):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    path.chmod(mode)


def make_sample(sample, programs, tool):
    """Version 1.0.0 and 1.1.0 of an installation of about 300 files, from fixed seeds.

    1.1.0 is what the stand-in's update leaves: every file of 1.0.0 deleted but the maintenance
    tool, then the new files written; directories left empty go.
    """
    rng = random.Random(20260101)
    old, new = sample / 'old', sample / 'new'
    folders = ['plugins/codecs', 'plugins/platforms', 'translations', 'resources/images',
               'resources/sounds', 'lib', 'docs', 'Документы']

    def content():
        roll = rng.random()
        top = 8192 if roll < 0.7 else 65536 if roll < 0.95 else 524288
        return rng.randbytes(rng.randint(0, top))

    files = {}
    for i in range(300):
        folder = rng.choice(folders)
        mode = 0o755 if folder == 'lib' else 0o644
        files[f'{folder}/item-{i:03d}.dat'] = (content(), mode)
    files['docs/private-notes.txt'] = (b'notes of 1.0.0\n', 0o600)
    for name, path in programs.items():
        files[name] = (Path(path).read_bytes(), 0o755)

    updated = {}
    for path, (data, mode) in files.items():
        if path == 'maintenancetool':
            continue
        if path in programs:
            # A different build of the same program: the bytes after an ELF file's end run as
            # they are.
            updated[path] = (data + b'\0Quorvanta 1.1.0\n', mode)
            continue
        roll = rng.random()
        if roll < 0.1:
            continue  # gone in 1.1.0
        updated[path] = (content() if roll < 0.7 else data, mode)
    for i in range(40):
        updated[f'plugins/voice/voice-{i:02d}.dat'] = (content(), 0o644)
    updated['translations/item-new-mode.dat'] = (b'now executable\n', 0o755)

    for path, (data, mode) in files.items():
        write(old / path, data, mode)
    for path, (data, mode) in updated.items():
        write(new / path, data, mode)
    (old / 'plugins/disabled').mkdir()  # an empty directory, which the update removes
    write(new / 'maintenancetool', files['maintenancetool'][0], 0o755)
    run_tool(tool, old, [{'version': '1.0.0'}])
    run_tool(tool, new, [{'version': '1.1.0'}])
    for tree in (old, new):
        for directory in [tree, *[p for p in tree.rglob('*') if p.is_dir()]]:
            directory.chmod(0o755)
    return sorted(updated)


def tool_steps(new_files, new_root, complete):
    """The stand-in's update: delete everything but itself, the client first, then unpack.

    The package record comes last, as the real tool writes it at the end. A failing run stops
    halfway through the unpacking with the real tool's error.
    """
    unpack = [p for p in new_files if p != 'components.xml'] + ['components.xml']
    if not complete:
        unpack = unpack[:len(unpack) // 2]
    steps = [
        {'out': 'Fetching meta information from remote repositories...\n'},
        {'out': 'Downloading packages...\n'},
        {'out': 'Removing the old version of component Quorvanta\n'},
        {'deleteAll': True, 'keep': ['maintenancetool'], 'first': ['Quorvanta'], 'sleepMs': 4},
        {'out': 'Installing component Quorvanta\n'},
        {'unpack': [{'path': p, 'from': f'{new_root}/{p}'} for p in unpack], 'sleepMs': 4},
    ]
    if complete:
        steps.append({'out': 'Components updated successfully.\n'})
    else:
        steps.append({'err': 'Error during installation process (com.trelvinox.murmurnet):\n'
                             'Cannot download archive 1.1.0data.7z\n'})
    return steps


def describe(tree):
    """Type, mode and bytes of every entry below tree."""
    entries = {}
    for path in sorted(tree.rglob('*')):
        info = path.lstat()
        key = str(path.relative_to(tree))
        if path.is_symlink():
            entries[key] = ('l', info.st_mode & 0o7777, os.readlink(path))
        elif path.is_dir():
            entries[key] = ('d', info.st_mode & 0o7777, None)
        else:
            entries[key] = ('f', info.st_mode & 0o7777, path.read_bytes())
    return entries


def check_sample(sample, new_files, tool):
    """The stand-in's update of 1.0.0 must leave exactly the new reference, or no round means a
    thing."""
    with tempfile.TemporaryDirectory() as scratch:
        copy = Path(scratch) / 'install'
        shutil.copytree(sample / 'old', copy, symlinks=True)
        run_tool(tool, copy, tool_steps(new_files, sample / 'new', True))
        if describe(copy) != describe(sample / 'new'):
            raise RuntimeError('the stand-in tool\'s update does not make the new reference')


# --- qemu ----------------------------------------------------------------------------------------

class Guest:
    """One boot of the guest; its serial console is read line by line, timed on arrival."""

    def __init__(self, image, accel, disk, payload, parameters, console_path):
        append = ('root=/dev/vda ro console=ttyS0 quiet loglevel=1 panic=-1 '
                  'init=/usr/local/sbin/powercut-init '
                  + ' '.join(f'powercut.{k}={v}' for k, v in parameters.items()))
        command = ['qemu-system-x86_64', '-accel', accel, '-m', MEMORY, '-smp', CPUS,
                   '-nodefaults', '-no-user-config', '-display', 'none', '-no-reboot',
                   '-nic', 'none', '-serial', 'stdio',
                   '-kernel', str(image / 'vmlinuz'), '-initrd', str(image / 'initrd.img'),
                   '-append', append,
                   '-drive', f'file={disk},format=qcow2,if=virtio,cache=none',
                   '-drive', f'file={payload},format=raw,if=virtio,readonly=on']
        if accel == 'kvm':
            command[3:3] = ['-cpu', 'host']
        self.console = open(console_path, 'w', encoding='utf-8', errors='replace')
        self.errors = tempfile.TemporaryFile('w+')
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.errors)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode('utf-8', 'replace').rstrip('\r\n')
            stamp = time.monotonic()
            self.console.write(f'{stamp - self.started:9.3f} {line}\n')
            self.lines.put((stamp, line))
        self.lines.put((time.monotonic(), None))

    def next_line(self, deadline):
        """The next POWERCUT line and its time, (time, None) at the console's end, or None when
        the deadline passes first."""
        while True:
            try:
                stamp, line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                return stamp, None
            if line.startswith('POWERCUT '):
                return stamp, line[len('POWERCUT '):]

    def elapsed(self, stamp):
        return stamp - self.started

    def cut(self):
        """The power cut: qemu dies with whatever the guest had not written to its disk."""
        self.process.send_signal(signal.SIGKILL)
        self.close()

    def close(self, wait=30):
        try:
            self.process.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=10)
        self.console.close()

    def error_text(self):
        self.errors.seek(0)
        return self.errors.read().strip()


def overlay(image, path):
    """A copy-on-write disk over the cached image, so that rounds run side by side."""
    path.unlink(missing_ok=True)
    subprocess.run(['qemu-img', 'create', '-q', '-f', 'qcow2', '-b', str(image / 'base.img'),
                    '-F', 'raw', str(path)], check=True)


def kvm_usable():
    try:
        os.close(os.open('/dev/kvm', os.O_RDWR))
        return True
    except OSError:
        return False


def find_accelerator(image, work, payload):
    """The first accelerator whose guest says it runs, or None and why each failed."""
    if not shutil.which('qemu-system-x86_64') or not shutil.which('qemu-img'):
        return None, ['qemu-system-x86_64 or qemu-img is not installed']
    forced = os.environ.get('UPDATER_POWERCUT_ACCEL')
    candidates = [forced] if forced else (['kvm'] if kvm_usable() else []) + ['tcg']
    reasons = [] if forced or kvm_usable() else ['kvm: /dev/kvm cannot be opened']
    for accel in candidates:
        disk = work / f'probe-{accel}.qcow2'
        overlay(image, disk)
        guest = Guest(image, accel, disk, payload, {'boot': 'probe'}, work / f'probe-{accel}.txt')
        deadline = guest.started + PROBE_LIMIT.get(accel, 300)
        answer = None
        while (got := guest.next_line(deadline)) and got[1] is not None:
            if got[1].startswith('PROBE ok'):
                answer = guest.elapsed(got[0])
                break
        guest.cut()
        disk.unlink(missing_ok=True)
        if answer is not None:
            say(f'accelerator {accel}: the guest runs {answer:.1f} s after qemu started')
            return accel, reasons
        error = guest.error_text().splitlines()
        why = error[-1] if error else f'no guest output in {PROBE_LIMIT.get(accel, 300)} s'
        reasons.append(f'{accel}: {why}')
        say(f'accelerator {accel} unusable: {why}')
    return None, reasons


def prepare(args):
    work = args.work
    work.mkdir(parents=True, exist_ok=True)
    # The rounds read it; one from an earlier run must not outlive a failed preparation.
    (work / 'accelerator').unlink(missing_ok=True)
    started = time.monotonic()
    payload_dir = work / 'payload'
    shutil.rmtree(payload_dir, ignore_errors=True)
    bin_dir = payload_dir / 'bin'
    bin_dir.mkdir(parents=True)
    for program in (args.updater, args.client, args.tool):
        shutil.copy2(program, bin_dir)
    shutil.copy2(GUEST_SCRIPT, payload_dir / 'guest-round')
    (payload_dir / 'guest-round').chmod(0o755)

    sample = payload_dir / 'sample'
    programs = {'Quorvanta': args.client, 'updater_helper': args.updater,
                'maintenancetool': args.tool}
    new_files = make_sample(sample, programs, args.tool)
    check_sample(sample, new_files, args.tool)
    scenarios = payload_dir / 'scenarios'
    scenarios.mkdir()
    for name, steps, code in (
            ('update', tool_steps(new_files, GUEST_NEW_FILES, True), 0),
            ('failing', tool_steps(new_files, GUEST_NEW_FILES, False), 1),
            ('no-updates', [{'out': 'No updates available.\n'}], 3)):
        (scenarios / f'{name}.json').write_text(
            json.dumps({'runs': [{'steps': steps, 'exit': code}]}, ensure_ascii=False))

    size = sum(p.stat().st_size for p in payload_dir.rglob('*') if p.is_file())
    payload = work / 'payload.img'
    payload.unlink(missing_ok=True)
    subprocess.run(['mkfs.ext4', '-q', '-F', '-L', 'round', '-d', str(payload_dir), str(payload),
                    f'{size // 2**20 + 64}M'], check=True, stdout=subprocess.DEVNULL)
    say(f'round disk: {len(new_files)} new files, {size // 2**20} MiB, made in '
        f'{time.monotonic() - started:.1f} s')

    accel, reasons = find_accelerator(args.image, work, payload)
    (work / 'accelerator').write_text(accel if accel else 'none: ' + '; '.join(reasons))
    if not accel:
        say('SKIP: qemu starts no guest here (' + '; '.join(reasons) + ')')
        return SKIP
    return 0


# --- a round -------------------------------------------------------------------------------------

class Console:
    """Prints what the guest says, each of the tool's deleted and unpacked lines but the first
    counted instead."""

    def __init__(self, guest):
        self.guest = guest
        self.counts = {'deleted': 0, 'unpacked': 0}

    def show(self, stamp, line):
        """Whether the line was shown."""
        words = line.split(' ', 2)
        if words[0] == 'LOG' and len(words) > 1 and words[1] in self.counts:
            self.counts[words[1]] += 1
            if self.counts[words[1]] > 1:
                return False
        say(f'  {self.guest.elapsed(stamp):7.2f} {line}')
        return True

    def summary(self):
        return f'{self.counts["deleted"]} deleted, {self.counts["unpacked"]} unpacked'


def first_boot(guest, stage, delay, limit):
    """Runs the update until the cut; the lines the console said before it, and an error."""
    deadline = guest.started + limit
    cut_at = None
    seen = []
    console = Console(guest)
    while cut_at is None or time.monotonic() < cut_at:
        got = guest.next_line(cut_at if cut_at is not None else deadline)
        if got is None:
            if cut_at is None:
                guest.cut()
                return seen, f'no "{stage.mark}" within {limit} s'
            break
        stamp, line = got
        if line is None:
            guest.close()
            return seen, f'the guest ended before the cut ({guest.error_text() or "no error"})'
        if not console.show(stamp, line):
            continue
        seen.append((guest.elapsed(stamp), line))
        if line.startswith('ERROR'):
            guest.cut()
            return seen, line
        if cut_at is None and line.startswith(stage.mark):
            cut_at = stamp + delay
    guest.cut()
    say(f'  {guest.elapsed(time.monotonic()):7.2f} power cut, {delay:.2f} s after "{stage.mark}" '
        f'({console.summary()} by then)')
    return seen, None


def second_boot(guest, limit):
    """The next login and the checks; the verdict line, or an error."""
    deadline = guest.started + limit
    verdict = None
    console = Console(guest)
    while (got := guest.next_line(deadline)) and got[1] is not None:
        stamp, line = got
        console.show(stamp, line)
        if line.startswith('VERDICT '):
            verdict = line
            break
    guest.close(wait=60)
    return verdict


def run_round(args, stage, number, delay, accel):
    work = args.work / f'{stage.name}-{number:03d}'
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    disk = work / 'disk.qcow2'
    overlay(args.image, disk)
    payload = args.work / 'payload.img'
    say(f'round {number} ({stage.name}, tool run "{stage.scenario}"): power cut {delay:.2f} s '
        f'after "{stage.mark}" [{accel}]')
    started = time.monotonic()
    parameters = {'scenario': stage.scenario}
    guest = Guest(args.image, accel, disk, payload, dict(parameters, boot=1), work / 'console-1.txt')
    seen, error = first_boot(guest, stage, delay, BOOT_LIMIT[accel])
    if error:
        say(f'FAIL round {number}: {error} (console: {work}/console-1.txt)')
        return False
    if stage.until and any(line.startswith(stage.until) for _, line in seen):
        say(f'  note: the cut came after the stage had ended ("{stage.until}" before it)')
    say('  boot 2: the next login')
    guest = Guest(args.image, accel, disk, payload, dict(parameters, boot=2), work / 'console-2.txt')
    verdict = second_boot(guest, VERDICT_LIMIT[accel])
    seconds = time.monotonic() - started
    if verdict is None:
        say(f'FAIL round {number}: no verdict (console: {work}/console-2.txt)')
        return False
    words = dict(w.split('=', 1) for w in verdict.split()[2:] if '=' in w)
    outcome = verdict.split()[1]
    problems = []
    if outcome not in ('old', 'new'):
        problems.append('the installation is neither the old nor the new version')
    if words.get('fsck') != '0':
        problems.append('the file system is not clean')
    if not verdict.endswith('left=nothing'):
        problems.append('the updater left ' + verdict.split('left=', 1)[1])
    if problems:
        say(f'FAIL round {number} ({stage.name}) after {seconds:.0f} s: ' + '; '.join(problems)
            + f' (consoles: {work})')
        return False
    say(f'PASS round {number} ({stage.name}): exactly {outcome}, in {seconds:.0f} s')
    shutil.rmtree(work, ignore_errors=True)
    return True


def accelerator(args):
    path = args.work / 'accelerator'
    if not path.exists():
        return None, 'the entry powercut:prepare has not run'
    value = path.read_text().strip()
    if value.startswith('none'):
        return None, value
    return value, None


def rounds(args):
    stage_index = next((i for i, s in enumerate(PLAN) if s.name == args.stage), None)
    if stage_index is None:
        say(f'no stage {args.stage}; the stages: ' + ', '.join(s.name for s in PLAN))
        return 1
    accel, why = accelerator(args)
    if not accel:
        say(f'SKIP: qemu starts no guest here ({why})')
        return SKIP
    total = int(os.environ.get('UPDATER_POWERCUT_ROUNDS', len(PLAN)))
    stage = PLAN[stage_index]
    failed = 0
    ran = 0
    for number in range(stage_index, total, len(PLAN)):
        if number < len(PLAN):
            delay = stage.delay
        else:
            delay = random.Random(number).uniform(*stage.window)
        ran += 1
        if not run_round(args, stage, number + 1, delay, accel):
            failed += 1
    say(f'{ran - failed} passed, {failed} failed')
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n', 1)[0])
    parser.add_argument('--image', type=Path, help='the guest image (scripts/setup-powercut)')
    parser.add_argument('--work', type=Path, help='a directory for the disks and the consoles')
    commands = parser.add_subparsers(dest='command', required=True)
    prepare_parser = commands.add_parser('prepare')
    for program in ('updater', 'client', 'tool'):
        prepare_parser.add_argument(f'--{program}', type=Path, required=True)
    round_parser = commands.add_parser('round')
    round_parser.add_argument('stage')
    commands.add_parser('stages')
    args = parser.parse_args()
    if args.command == 'stages':
        print('\n'.join(s.name for s in PLAN))
        return 0
    if args.image is None or args.work is None:
        parser.error('--image and --work are required')
    args.work = args.work.resolve()
    args.image = args.image.resolve()
    return prepare(args) if args.command == 'prepare' else rounds(args)


if __name__ == '__main__':
    sys.exit(main())
