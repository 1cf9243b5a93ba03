#!/usr/bin/perl
# The manual page renders without warnings, and its EXIT STATUS list and
# DIAGNOSTICS messages are exactly the statuses and message formats of the
# tool's header, so that neither can change without the other.
# Its LIMITS are the README's, word for word.
# Usage: man_page_test.pl STATUS_HEADER PAGE README
use strict;
use warnings;

my ($header, $page, $readme) = @ARGV;
die "usage: $0 STATUS_HEADER PAGE README\n" unless defined $readme;
my @failures;

sub slurp {
    my ($path) = @_;
    open(my $fh, '<', $path) or die "$path: $!\n";
    local $/;
    return <$fh>;
}

# Runs groff with @args and returns its standard output, with its standard
# error as well when $with_errors; $? holds its exit status afterwards.
sub run_groff {
    my ($with_errors, @args) = @_;
    my $pid = open(my $fh, '-|') // die "fork: $!\n";
    if (!$pid) {
        open(STDERR, '>&', \*STDOUT) or die "dup: $!\n" if $with_errors;
        exec('groff', @args) or die "groff could not run: $!\n";
    }
    local $/;
    my $text = <$fh> // '';
    close($fh);
    return $text;
}

# --- the header: the status enum and the message format macros ---

my $source = slurp($header);
$source =~ s/\\\n/ /g;  # join continued #define lines

my @statuses;  # [number, comment]
for my $line (split /\n/, $source) {
    push @statuses, [$2, $3]
        if $line =~ m{^\s*(status_\w+)\s*=\s*(\d+)\s*,?\s*//\s*(.*?)\s*$};
}
die "$header: no statuses found\n" unless @statuses;

my %unescape = (n => "\n", t => "\t", '"' => '"', "'" => "'", '\\' => '\\');
my @messages;  # [macro name, format without its line feed]
while ($source =~ /^\s*#\s*define\s+(RAWKEYS_\w+)\s+(.*)$/mg) {
    my ($name, $body) = ($1, $2);
    my $format = '';
    # A message format is string literals, with a macro between them where
    # the path's format goes; the macro stands for one conversion.
    while ($body =~ /\G\s*(?:"((?:[^"\\]|\\.)*)"|([A-Za-z_]\w*))/gc) {
        if (defined $1) {
            (my $text = $1) =~ s/\\(.)/exists $unescape{$1} ? $unescape{$1} : die "$name: escape \\$1\n"/ge;
            $format .= $text;
        } else {
            $format .= '%s';
        }
    }
    next unless $format ne '' && $body =~ /\G\s*$/;
    if ($format !~ s/\n\z//) {
        push @failures, "$name does not end in a line feed";
        next;
    }
    push @messages, [$name, $format];
}
die "$header: no message formats found\n" unless @messages;

# --- the page: no warnings, then its text as a terminal shows it ---

my $warnings = run_groff(1, '-ww', '-man', '-z', $page);
push @failures, "groff -ww -man -z warns:\n$warnings" if $warnings ne '' || $? != 0;

# A wide line and no hyphenation keep every list entry on one line; the
# UTF-8 device shows a wrongly escaped quote or dash as a different byte.
my $rendered = run_groff(0, '-man', '-Tutf8', '-rLL=400n', '-rHY=0', '-P-cbou', $page);
die "groff failed on $page\n" if $? != 0;

my %sections;
my $section = '';
for my $line (split /\n/, $rendered) {
    if ($line =~ /^(\S.*?)\s*$/) {
        $section = $1;
        next;
    }
    push @{$sections{$section}}, $line;
}

# EXIT STATUS: one "number  text" entry per status, in the enum's order,
# with the enum's comment as its text.
my @listed = map { /^ {7}(\d+) +(.*?)\s*$/ ? [$1, $2] : () } @{$sections{'EXIT STATUS'} // []};
my $count = @statuses > @listed ? @statuses : @listed;
for my $i (0 .. $count - 1) {
    my $want = $statuses[$i] ? "$statuses[$i][0]  $statuses[$i][1]" : '(nothing)';
    my $got = $listed[$i] ? "$listed[$i][0]  $listed[$i][1]" : '(nothing)';
    push @failures, "EXIT STATUS entry " . ($i + 1) . ": page has \"$got\", header has \"$want\""
        if $want ne $got;
}

# DIAGNOSTICS: the messages are the entries' tags, under a subsection per
# stream. Each header format matches exactly one of them, with a word of
# its own (the placeholder) for each conversion, and nothing else is listed.
my @shown = map { /^ {7}(\S.*?)\s*$/ ? $1 : () } @{$sections{'DIAGNOSTICS'} // []};
my %matched;
for my $message (@messages) {
    my ($name, $format) = @$message;
    my $pattern = join '', map {
        /^%%$/ ? '%' : /^%/ ? '[A-Za-z]+' : quotemeta
    } grep { $_ ne '' } split /(%%|%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?[diouxXcsSp])/, $format;
    my @hits = grep { $shown[$_] =~ /^$pattern$/ } 0 .. $#shown;
    if (@hits != 1) {
        push @failures, "DIAGNOSTICS shows $name (\"$format\") " . scalar(@hits) . " times, not once";
    }
    $matched{$_}++ for @hits;
}
for my $i (0 .. $#shown) {
    push @failures, "DIAGNOSTICS shows \"$shown[$i]\", which is no message of the header"
        unless $matched{$i};
}

# LIMITS: the README's Limits list, item for item, once markup is gone.
my (@readme_limits, $in_limits);
for my $line (split /\n/, slurp($readme)) {
    if ($line =~ /^## /) {
        $in_limits = $line eq '## Limits';
    } elsif ($in_limits && $line =~ /^- (.*)/) {
        push @readme_limits, $1;
    } elsif ($in_limits && $line =~ /\S/ && @readme_limits) {
        $readme_limits[-1] .= " $line";
    }
}
my @page_limits;
for my $line (@{$sections{'LIMITS'} // []}) {
    if ($line =~ /^ {7}\x{e2}\x{80}\x{a2} +(.*)/) {  # a bullet, in UTF-8
        push @page_limits, $1;
    } elsif ($line =~ /\S/ && @page_limits) {
        $page_limits[-1] .= " $line";
    }
}
s/`//g for @readme_limits;
s/\s+/ /g, s/^ | $//g for @readme_limits, @page_limits;
push @failures, "LIMITS is empty" unless @page_limits;
$count = @readme_limits > @page_limits ? @readme_limits : @page_limits;
for my $i (0 .. $count - 1) {
    my $want = $readme_limits[$i] // '(nothing)';
    my $got = $page_limits[$i] // '(nothing)';
    push @failures, "LIMITS item " . ($i + 1) . ": page has \"$got\", README has \"$want\""
        if $want ne $got;
}

if (@failures) {
    print STDERR "$_\n" for @failures;
    exit 1;
}
printf "%d statuses, %d messages and %d limits match\n", scalar @statuses, scalar @messages, scalar @page_limits;
