! Prints t, dt and field f (1..8: rho px py pz e bx by bz) of snapshot s of the run in the working
! directory, one value per line in storage order (x fastest). Usage: read_snapshot mx my mz s f
program read_snapshot
  implicit none
  integer :: m(5), i, u, mark
  character(len=16) :: arg
  real(4) :: t, dt
  real(4), allocatable :: v(:,:,:)           ! v(i, j, k): the solver's own index order
  do i = 1, 5
    call get_command_argument(i, arg)
    read (arg, *) m(i)
  end do
  allocate (v(m(1), m(2), m(3)))
  ! Stream access counts positions in bytes from 1; the files are little-endian float32.
  open (newunit=u, file='time.dat', access='stream', form='unformatted', status='old', action='read')
  read (u, pos=(m(4) - 1) * 12_8 + 1) t, dt, mark
  close (u)
  if (mark /= 0) error stop 'read_snapshot: the snapshot is being written, not complete'   ! bytes "part"
  open (newunit=u, file='snapshot.dat', access='stream', form='unformatted', status='old', action='read')
  read (u, pos=((m(4) - 1) * 8_8 + m(5) - 1) * 4_8 * size(v, kind=8) + 1) v
  close (u)
  print '(a, es16.9, a, es16.9)', 't = ', t, ' dt = ', dt
  print '(es16.9)', v
end program read_snapshot
