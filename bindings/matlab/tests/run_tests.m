function run_tests(scratch)
  % The +tirzel package as a MATLAB or Octave user runs it: live frames from
  % the sample server with body names, polling, requests and errors, and a
  % capture with lost frames read on the frame clock, and the guide's
  % programs (docs/matlab.md, from TZL_MATLAB_GUIDE).  Runs inside a
  % private network namespace (ctest through scripts/in-netns).
  failures = {};
  tests = {@live_frames, @polling_and_close, @open_errors, @capture_on_frame_clock, @guide_quick_start, @guide_capture_plot};
  for k = 1:numel(tests)
    name = func2str(tests{k});
    try
      tests{k}(scratch);
      printf('ok   %s\n', name);
    catch err
      printf('FAIL %s: %s\n', name, err.message);
      failures{end + 1} = name;
    end
  end
  if ~isempty(failures)
    error('tirzel:test', '%d failed: %s', numel(failures), strjoin(failures, ', '));
  end
end

function pid = start_server(rate)
  % The sample server in the background, for the test's whole life.
  [status, out] = system(sprintf('%s --rate %g >/dev/null 2>&1 & echo $!', getenv('SAMPLE_SERVER'), rate));
  assert(status == 0, 'the sample server did not start');
  pid = str2double(out);
end

function stop_server(pid)
  % Waits until it is gone, so that no frame of it reaches the next test.
  system(sprintf('kill %d 2>/dev/null; while kill -0 %d 2>/dev/null; do sleep 0.05; done', pid, pid));
end

function live_frames(~)
  server = start_server(120);
  cleanup = onCleanup(@() stop_server(server));
  c = tirzel.Client('127.0.0.1', '127.0.0.1');
  numbers = zeros(1, 60);
  for k = 1:60
    f = c.nextFrame(30);
    assert(~isempty(f), 'no frame within 30 s');
    numbers(k) = f.number;
  end
  assert(all(diff(numbers) > 0), 'nextFrame returns ever newer frames');
  assert(f.receivedAt > 0, 'receivedAt is set');
  assert(isequal(size(f.otherMarkers, 2), 3), 'otherMarkers is N-by-3');
  assert(numel(f.markerSets) > 0 && size(f.markerSets(1).markers, 2) == 3, 'marker sets with N-by-3 markers');
  assert(numel(f.bodies) == 3, 'the sample server streams three bodies');
  names = {f.bodies.name};
  m = c.models();
  defined = {m.name};
  assert(all(ismember(names, defined)), 'bodies are named from the model definitions');
  assert(all([f.bodies.tracked]), 'the sample bodies are tracked');
  assert(isequal(size(f.bodies(1).orientation), [1 4]) && isequal(size(f.bodies(1).position), [1 3]));
  rate = typecast(c.request('GetContextFrameRate'), 'single');
  assert(isscalar(rate) && rate > 0, 'a 4-byte float answer');
  c.close();
  c.close();  % a second close does nothing
end

function polling_and_close(~)
  c = tirzel.Client('127.0.0.1', '127.0.0.1');
  assert(isempty(c.latestFrame()), 'no frame before any stream');
  assert(isempty(c.nextFrame(0.2)), 'nextFrame times out with []');
  server = start_server(250);
  cleanup = onCleanup(@() stop_server(server));
  assert(~isempty(c.nextFrame(30)), 'a frame once the server streams');
  pause(0.5);  % a slow loop: the client keeps only the newest frame
  f = c.latestFrame();
  g = c.nextFrame(30);
  assert(g.number > f.number, 'nextFrame waits for a frame newer than the last one returned');
  assert(c.skippedFrames() > 0, 'frames replaced while the loop slept are counted');
  c.close();
  try
    c.nextFrame(1);
    error('tirzel:test', 'a closed client answered');
  catch err
    assert(strcmp(err.identifier, 'tirzel:closed'), err.identifier);
  end
  d = tirzel.Client('127.0.0.1', '127.0.0.1');
  clear d  % clearing the last reference closes the client
end

function open_errors(~)
  cases = {'192.0.2.1', '127.0.0.1', 'not an address of this computer';
           '127.0.0.1', 'no-such-host.invalid', 'no-such-host.invalid'};
  for k = 1:rows(cases)
    try
      tirzel.Client(cases{k, 1}, cases{k, 2});
      error('tirzel:test', 'opened on %s for %s', cases{k, 1}, cases{k, 2});
    catch err
      assert(strcmp(err.identifier, 'tirzel:open'), err.identifier);
      assert(~isempty(strfind(err.message, cases{k, 3})), err.message);
    end
  end
end

function path = lost_capture(scratch)
  % The capture of make_capture.py, written once a run for the tests that read it.
  persistent written
  path = fullfile(scratch, 'octave_lost.pcap');
  if isempty(written)
    made = system(sprintf('python3 %s %s', fullfile(fileparts(mfilename('fullpath')), 'make_capture.py'), path));
    assert(made == 0, 'the capture was written');
    written = true;
  end
end

function capture_on_frame_clock(scratch)
  % A capture whose frames 12 and 15 were lost and whose arrivals jitter.
  path = lost_capture(scratch);
  cap = tirzel.readCapture(path);
  assert(isequal(cap.frameNumbers', 10:17), 'one row per frame number');
  assert(abs(cap.rate - 100) < 1e-9, sprintf('rate %g', cap.rate));
  assert(max(abs(cap.time' - (0:7) / 100)) < 1e-12, 'time on the frame clock');
  assert(isequal(find(cap.lost)', [3 6]), 'lost rows');
  assert(all(isnan(cap.bodyPoses([3 6], :, :))(:)), 'NaN where lost');
  assert(isequal(cap.bodyIds, [1 2]) && isequal(cap.bodyNames, {'Cup', 'body_2'}), 'body ids and names');
  assert(isequal(cap.bodyPoses(1, :, 1), single([0.5 0.25 -1.5 0 0 0.6 0.8])), 'a pose');
  assert(all(isnan(cap.bodyPoses(2, :, 2))), 'a non-finite pose is untracked');
  assert(isequal(size(cap.markers), [8 3 numel(cap.markerNames)]), 'markers T x 3 x M');
  assert(isequal(cap.markerNames(1:2), {'tip', 'mid'}), 'marker names from the definitions');
  assert(isequal(cap.markers(1, :, 1), single([1 2 3])), 'a marker');
  try
    tirzel.readCapture(fullfile(scratch, 'missing.pcap'));
    error('tirzel:test', 'a missing capture was read');
  catch err
    assert(strcmp(err.identifier, 'tirzel:capture'), err.identifier);
  end
end

function code = guide_block(holding)
  % The one matlab block of the guide that holds the text.
  guide = fileread(getenv('TZL_MATLAB_GUIDE'));
  blocks = regexp(guide, '```matlab\n(.*?)```', 'tokens');
  blocks = cellfun(@(b) b{1}, blocks, 'UniformOutput', false);
  code = blocks(~cellfun(@isempty, strfind(blocks, holding)));
  assert(numel(code) == 1, sprintf('%d blocks of the guide hold %s', numel(code), holding));
  code = code{1};
end

function guide_quick_start(~)
  % The quick start as a user pastes it; the package's folder is already on
  % the path in place of the installed one.
  code = guide_block('tirzel.Client');
  installed = 'addpath\(''[^'']*''\);';
  assert(numel(regexp(code, installed)) == 1, 'the quick start adds the installed folder to the path');
  code = regexprep(code, installed, '');
  server = start_server(1000);
  cleanup = onCleanup(@() stop_server(server));
  out = evalc(code);
  lines = strsplit(strtrim(out), "\n");
  fields = regexp(lines, '^(\d+) \w+ (-?\d+\.\d{3} ){3}tracked=1$', 'tokens', 'once');
  assert(all(~cellfun(@isempty, fields)), ['a line not as the guide prints it: ' out]);
  numbers = cellfun(@(f) str2double(f{1}), fields);
  % On a loaded machine a few of the 120 polls may time out while the server starts.
  assert(numel(numbers) >= 60, sprintf('only %d of 120 polls printed a frame', numel(numbers)));
  assert(all(diff(numbers) > 0), 'each line is a newer frame');
end

function guide_capture_plot(scratch)
  % The capture example on a capture whose frames 12 and 15 were lost;
  % plot is replaced by a check of what it would draw: the first body's x
  % on the frame clock, NaN where a frame was lost.
  folder = fullfile(scratch, 'guide_capture');
  [~, ~] = mkdir(folder);  % kept from an earlier run is fine
  copyfile(lost_capture(scratch), fullfile(folder, 'session.pcap'));
  code = guide_block('readCapture');
  home = cd(folder);
  back = onCleanup(@() cd(home));
  global guide_plotted
  guide_plotted = {};
  plot = @(varargin) record_plot(varargin{:});
  eval(code);
  assert(numel(guide_plotted) == 2, 'plot got two arguments');
  [t, x] = guide_plotted{:};
  assert(isequal(size(t), [8 1]) && max(abs(t - (0:7)' / 100)) < 1e-12, 'x axis: time on the frame clock');
  assert(isequaln(double(x), [0.5; 0.5; NaN; 0.5; 0.5; NaN; 0.5; 0.5]), 'y axis: the first body''s x, NaN where lost');
end

function record_plot(varargin)
  global guide_plotted
  guide_plotted = varargin;
end
